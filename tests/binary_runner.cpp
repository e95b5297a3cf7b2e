// Runs of a program on Linux for the black-box tests: fork and exec, with seccomp filters
// for failed calls and ptrace for interruptions.
#include "tests/binary_runner.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dravel::testing {

// Makes the failed call fail from now on and across exec.
bool install_failed_call(const FailedCall& call) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  constexpr std::uint32_t kArch = 0;  // never used: can_fail_calls() is false here
#endif
  if (!can_fail_calls()) return false;
  const auto fail = static_cast<std::uint32_t>(SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(call.error) & 0xFFFF));
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.syscall), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  if (call.argument >= 0) {
    // The low half of the argument, on a little-endian machine.
    const auto offset = offsetof(seccomp_data, args) + sizeof(std::uint64_t) * static_cast<std::size_t>(call.argument);
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offset)));
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, call.flags, 1, 0));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  if (call.fromDescriptor >= 0) {
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)));
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, static_cast<std::uint32_t>(call.fromDescriptor), 1, 0));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, fail));
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Makes every openat with O_TMPFILE fail with EOPNOTSUPP, from now on and across exec.
bool refuse_anonymous_files() {
  return install_failed_call({.syscall = SYS_openat, .error = EOPNOTSUPP, .argument = 2, .flags = kAnonymousFileFlag});
}

namespace detail {

// Follows the child's system calls until the interruption's point, delivers the signal
// there and lets the child go. Returns the wait status if the child ended before that.
std::optional<int> interrupt_at(pid_t child, const Interruption& interruption, int execsBeforeDravel,
                                const fs::path& directory, bool& interrupted) {
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return status;  // its own SIGSTOP
  ptrace(PTRACE_SETOPTIONS, child, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
  int execs = 0;
  int deliver = 0;
  while (ptrace(PTRACE_SYSCALL, child, 0, deliver) == 0 && waitpid(child, &status, 0) == child) {
    if (!WIFSTOPPED(status)) return status;
    deliver = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
      ++execs;
    } else if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      if (execs < execsBeforeDravel || ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0 ||
          info.op != PTRACE_SYSCALL_INFO_ENTRY || info.entry.nr != static_cast<std::uint64_t>(interruption.syscall) ||
          (interruption.outputOnly && static_cast<std::int64_t>(info.entry.args[0]) <= STDERR_FILENO)) {
        continue;
      }
      if (interruption.whileStopped) interruption.whileStopped(directory);
      interrupted = true;
      kill(child, interruption.signal);
      ptrace(PTRACE_DETACH, child, 0, 0);
      return std::nullopt;
    } else {
      deliver = WSTOPSIG(status);
    }
  }
  return std::nullopt;
}

void set_up_standard_output(StandardOutput kind, int pipeEnd) {
  switch (kind) {
    case StandardOutput::Pipe:
      dup2(pipeEnd, STDOUT_FILENO);
      break;
    case StandardOutput::Full: {
      const int full = open("/dev/full", O_WRONLY);
      dup2(full, STDOUT_FILENO);
      close(full);
      break;
    }
    case StandardOutput::Closed:
      close(STDOUT_FILENO);
      break;
    case StandardOutput::BrokenPipe: {
      int broken[2];
      if (pipe(broken) != 0) _exit(127);
      close(broken[0]);
      dup2(broken[1], STDOUT_FILENO);
      close(broken[1]);
      break;
    }
  }
}

// With DRAVEL_COLLECT_INPUTS naming a directory, every regular file a run is given as
// input is first copied there, so that other builds can be compared on the same files.
// Names keep the input's own name where it is plain and are unique across test processes.
void collect_input(const fs::path& directory, const std::vector<std::string>& args) {
  const char* collection = std::getenv("DRAVEL_COLLECT_INPUTS");
  if (collection == nullptr || args.empty() || args[0].empty()) return;
  const fs::path input = directory / args[0];
  constexpr std::uintmax_t kLargest = 64 << 20;  // not the sparse files of the size limits
  std::error_code error;
  if (!fs::is_regular_file(input, error) || fs::file_size(input, error) > kLargest || error) return;
  std::string name = input.filename().string();
  if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") !=
                          std::string::npos) {
    name = "input.wav";
  }
  static int collected = 0;
  const fs::path copy =
      fs::path(collection) / (std::to_string(getpid()) + "-" + std::to_string(collected++) + "-" + name);
  fs::copy_file(input, copy, fs::copy_options::overwrite_existing, error);
}

}  // namespace detail

// Runs `command` (a program and its arguments) in `directory` and collects its standard
// output and standard error.
RunResult run_binary(const fs::path& directory, std::vector<std::string> command, const RunOptions& options) {
  if (options.asNobody || options.asUser) {
    const std::string user = std::to_string(options.asUser.value_or(65534));
    command.insert(command.begin(), {"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "--"});
  }
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  int outFds[2];
  int errFds[2];
  if (pipe(outFds) != 0) return {};
  if (pipe(errFds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    // Close the pipes' other ends before anything else: a broken pipe must have no reader.
    close(outFds[0]);
    close(errFds[0]);
    dup2(errFds[1], STDERR_FILENO);
    close(errFds[1]);
    detail::set_up_standard_output(options.standardOutput, outFds[1]);
    if (outFds[1] != STDOUT_FILENO) close(outFds[1]);
    // The run starts with the signal dispositions a shell gives it.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setpgid(0, 0);
    if (chdir(directory.c_str()) != 0) _exit(127);
    if (options.umask) ::umask(*options.umask);
    if (options.fileSizeLimit) {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The run starts with the standard descriptors alone, as from a shell, so that the
    // descriptors it opens get the same numbers whatever the test process holds.
    if (options.inheritedAs7 >= 0) {
      if (dup2(options.inheritedAs7, 7) != 7 || fcntl(7, F_SETFD, 0) != 0) _exit(127);
      close_range(3, 6, 0);
      close_range(8, ~0U, 0);
    } else {
      close_range(3, ~0U, 0);
    }
    if (options.refuseAnonymousFiles && !refuse_anonymous_files()) _exit(127);
    if (options.failedCall && !install_failed_call(*options.failedCall)) _exit(127);
    if (options.interruption.signal != 0) {
      ptrace(PTRACE_TRACEME, 0, 0, 0);
      raise(SIGSTOP);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(outFds[1]);
  close(errFds[1]);
  RunResult result;
  std::optional<int> waitStatus;
  if (options.interruption.signal != 0) {
    waitStatus = detail::interrupt_at(child, options.interruption, options.asNobody || options.asUser ? 2 : 1,
                                      directory, result.interrupted);
  }
  pollfd streams[2] = {{outFds[0], POLLIN, 0}, {errFds[0], POLLIN, 0}};
  std::string* collected[2] = {&result.console, &result.errors};
  int openStreams = 2;
  // A run that hangs is ended, with everything it started, rather than hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeLimitSeconds);
  while (openStreams > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = poll(streams, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready == 0) {
      result.timedOut = true;
      kill(-child, SIGKILL);
      break;
    }
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(streams[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        collected[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        close(streams[i].fd);
        streams[i].fd = -1;
        --openStreams;
      }
    }
  }
  for (pollfd& stream : streams) {
    if (stream.fd >= 0) close(stream.fd);
  }
  if (!waitStatus) {
    int status = 0;
    waitpid(child, &status, 0);
    waitStatus = status;
  }
  result.status = WIFEXITED(*waitStatus) ? WEXITSTATUS(*waitStatus) : 128 + WTERMSIG(*waitStatus);
  return result;
}

#if defined(DRAVEL_EMULATOR)
namespace detail {

// An emulator opens the program it runs as the user the run is for, who may not reach the
// build tree (a checkout in a home of mode 0700, a `mktemp -d` folder); a native program
// needs no copy, as the kernel opens it while setpriv still holds root's rights. So runs
// as another user start the emulator on a copy in a folder everyone may enter, made once
// per test process and removed when it ends.
const std::string& program_other_users_reach() {
  struct Copy {
    fs::path folder;
    std::string program;
    Copy() {
      std::string pattern = (fs::temp_directory_path() / "dravel-program-XXXXXX").string();
      if (mkdtemp(pattern.data()) == nullptr) return;
      folder = pattern;
      std::error_code error;
      fs::copy_file(DRAVEL_TARGET_PROGRAM, folder / "dravel", error);
      if (error || chmod(folder.c_str(), 0755) != 0 || chmod((folder / "dravel").c_str(), 0755) != 0) return;
      program = (folder / "dravel").string();
    }
    Copy(const Copy&) = delete;
    Copy& operator=(const Copy&) = delete;
    ~Copy() {
      std::error_code ignored;
      if (!folder.empty()) fs::remove_all(folder, ignored);
    }
  };
  static const Copy copy;
  return copy.program;
}

}  // namespace detail
#endif

// Runs the built dravel in `directory` with `args`.
RunResult run_dravel_binary(const fs::path& directory, const std::vector<std::string>& args,
                            const RunOptions& options) {
  detail::collect_input(directory, args);
  std::vector<std::string> command = {DRAVEL_BINARY};
#if defined(DRAVEL_EMULATOR)
  if (options.asNobody || options.asUser) command = {DRAVEL_EMULATOR, detail::program_other_users_reach()};
#endif
  command.insert(command.end(), args.begin(), args.end());
  return run_binary(directory, std::move(command), options);
}

fs::path utf8_path(const std::string& text) { return fs::path(text); }

ScratchDirectory::ScratchDirectory() {
  std::string pattern = (fs::temp_directory_path() / "dravel-test-XXXXXX").string();
  path = mkdtemp(pattern.data());
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path, ignored);
}

std::set<std::string> ScratchDirectory::entries() const {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(path)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace dravel::testing
