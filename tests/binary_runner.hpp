#pragma once

#ifdef _WIN32
#include "tests/binary_runner_windows.hpp"
#else

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/file_bytes.hpp"
#include "tests/test_support.hpp"
#include "tools/wav_builder.hpp"

namespace dravel::testing {

enum class StandardOutput {
  Pipe,        // collected into RunResult::console
  Full,        // /dev/full
  Closed,      // no descriptor 1 at all
  BrokenPipe,  // a pipe whose reader has gone
};

// Sends `signal` to the run when it enters the system call `syscall` for the first time
// (with `outputOnly`, the first time its first argument is not a standard descriptor),
// then lets it go on. `whileStopped` sees the run's directory at that moment. No signal,
// no interruption.
struct Interruption {
  long syscall = SYS_pwrite64;
  bool outputOnly = true;
  int signal = 0;
  std::function<void(const fs::path& directory)> whileStopped = {};
};

// A system call the run makes that fails at once with `error` instead of being made: every
// call to `syscall`, or only those whose argument `argument` has a bit of `flags` set, or
// (with `fromDescriptor`) only those whose first argument is a descriptor of at least that
// number, so that the console and the input are spared.
struct FailedCall {
  long syscall = -1;
  int error = EIO;
  int argument = -1;
  std::uint32_t flags = 0;
  int fromDescriptor = -1;
};

// The kernel's own bit of O_TMPFILE, without the O_DIRECTORY that the C library adds to it.
inline constexpr std::uint32_t kAnonymousFileFlag = 020000000;

struct RunOptions {
  std::optional<rlim_t> fileSizeLimit;  // with SIGXFSZ ignored, as a shell's ulimit -f leaves it
  std::optional<mode_t> umask;
  bool asNobody = false;  // through setpriv, as an unprivileged user
  StandardOutput standardOutput = StandardOutput::Pipe;
  // The system refuses anonymous files (O_TMPFILE) as a file system without them does.
  bool refuseAnonymousFiles = false;
  Interruption interruption;
  std::optional<uid_t> asUser;  // through setpriv, as this user and group, with no other groups
  std::optional<FailedCall> failedCall;
  int timeLimitSeconds = 120;  // then the run and everything it started are killed
  int inheritedAs7 = -1;       // a descriptor of the test's that the run has as its descriptor 7
};

// Whether failed calls can be installed: seccomp filters of this machine's architecture,
// which an emulator such as qemu-user does not carry out.
inline bool can_fail_calls() {
#if (defined(__x86_64__) || defined(__aarch64__)) && !defined(DRAVEL_EMULATED)
  return true;
#else
  return false;
#endif
}

// Whether a run can be interrupted at a system call, which needs ptrace; qemu-user does not
// emulate it.
inline bool can_interrupt() {
#if defined(DRAVEL_EMULATED)
  return false;
#else
  return true;
#endif
}

// Whether the anonymous-file refusal can be installed on this machine's architecture.
inline bool can_refuse_anonymous_files() { return can_fail_calls(); }

// Makes the failed call fail from now on and across exec.
bool install_failed_call(const FailedCall& call);

// Makes every openat with O_TMPFILE fail with EOPNOTSUPP, from now on and across exec.
bool refuse_anonymous_files();

// Runs `command` (a program and its arguments) in `directory` and collects its standard
// output and standard error.
RunResult run_binary(const fs::path& directory, std::vector<std::string> command, const RunOptions& options = {});

// Runs the built dravel in `directory` with `args`.
RunResult run_dravel_binary(const fs::path& directory, const std::vector<std::string>& args,
                            const RunOptions& options = {});

}  // namespace dravel::testing

#endif  // _WIN32
