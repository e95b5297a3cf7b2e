#pragma once

namespace dravel {

// How a run ends; the driver turns each into its console line and exit status.
enum class RunStatus {
  Usage,
  FileNotFound,
  NoMemory,
  NoRiff,
  NoWaveFmt,
  NotPcm,
  BadChannels,
  BadBits,
  BadRate,
  NoData,
  CannotCreate,
  Done,
};

}  // namespace dravel
