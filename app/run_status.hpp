#pragma once

namespace dravel {

// How a run ends; the driver turns each into its console line and exit status. A header
// the scan refused ends the run with the scan's own HeaderStatus beside BadHeader, so that
// a new refusal of the scan needs no value here.
enum class RunStatus {
  Usage,
  FileNotFound,
  NoMemory,
  BadHeader,
  CannotCreate,
  Done,
};

}  // namespace dravel
