#pragma once

// What the black-box tests share on every system: the program's banner, what a run of it
// gives back, and a fresh directory for each test. How a run is started is the system's
// own (tests/binary_runner.hpp, tests/binary_runner_windows.hpp).
#include <filesystem>
#include <set>
#include <string>

namespace dravel::testing {

namespace fs = std::filesystem;

inline const std::string kBanner = "dravel v1.02 by the dravel developers 27.04.07\n\n";

struct RunResult {
  int status = -1;           // exit status, or 128 + signal
  std::string console;       // standard output, each CR LF read as LF as a text-mode reader sees it
  std::string consoleBytes;  // standard output exactly as written (Windows)
  std::string errors;        // standard error, likewise
  bool interrupted = false;  // the run reached the point where it was to be interrupted (Linux)
  bool timedOut = false;     // the run was ended after its time limit (Linux)
};

// A path from UTF-8 text, whatever the system's code page.
fs::path utf8_path(const std::string& text);

// A fresh directory for one test, removed with everything in it afterwards.
struct ScratchDirectory {
  fs::path path;
  ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory();
  fs::path operator/(const std::string& name) const { return path / utf8_path(name); }

  // Names of the entries (UTF-8), to show that nothing stray was left behind.
  std::set<std::string> entries() const;
};

}  // namespace dravel::testing
