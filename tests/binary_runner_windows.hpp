#pragma once

// The Windows side of tests/binary_runner.hpp: the same results and scratch directories,
// with CreateProcessW and a pipe in place of fork and exec.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/windows/windows_api.hpp"
#include "tests/file_bytes.hpp"
#include "tests/test_support.hpp"
#include "tools/wav_builder.hpp"

#ifndef DRAVEL_HOST_DRIVE
#define DRAVEL_HOST_DRIVE ""
#endif

namespace dravel::testing {

// Where standard output goes, as in the POSIX runner.
enum class StandardOutput {
  Pipe,        // collected into RunResult::console
  Closed,      // no standard output handle at all
  BrokenPipe,  // a pipe whose reader has gone
  Console,     // Windows only: not redirected, so the run writes to its console; nothing collected
};

struct RunOptions {
  StandardOutput standardOutput = StandardOutput::Pipe;
  // Windows only. Runs once dravel has begun its report line, while it waits to write the
  // rest (standard output is then a pipe that holds one byte): the input is open and its
  // header read, its conversion not begun.
  std::function<void()> beforeConversion;
  // Windows only. Runs once the report line has been read in full, while dravel goes on,
  // given its process.
  std::function<void(HANDLE process)> afterReport;
  // Windows only. What CreateProcessW is asked for besides (CREATE_NO_WINDOW: a console of
  // the run's own that shows no window; CREATE_NEW_PROCESS_GROUP: Ctrl-Break reaches it alone).
  DWORD creationFlags = 0;
  // Windows only. How long the run may take, in milliseconds, before the test fails and the
  // run is ended; far beyond what any run takes on a loaded machine.
  DWORD timeLimit = INFINITE;
};

std::wstring widen_utf8(const std::string& text);

std::string utf8_of(const fs::path& path);

// One argument as the C runtime's parser reads it back (backslashes double only before a quote).
std::wstring quoted_argument(const std::wstring& argument);

// The built dravel.exe as wine names it.
std::wstring dravel_binary_path();

// Runs the built dravel in `directory` with `args` (UTF-8) and collects its standard
// output and standard error.
RunResult run_dravel_binary(const fs::path& directory, const std::vector<std::string>& args,
                            const RunOptions& options = {});

// Removes `path` and everything in it, giving the count removed, as fs::remove_all does;
// through the literal "\\?\" form, so that no path length stops it (the library's own
// walk does not use it and stalls on long paths).
std::uintmax_t remove_tree(const fs::path& path);

}  // namespace dravel::testing
