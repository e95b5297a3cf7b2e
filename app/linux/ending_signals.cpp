#include "app/linux/ending_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace dravel {

namespace {

// Every signal whose default action ends the process and that comes from outside the run:
// from a user, a timer, a resource limit or another process. The faults a crash raises
// (SIGSEGV, SIGBUS and the like) are not among them; SIGXFSZ is ignored instead, so that
// a file size limit fails the write. The real-time signals follow, counted at run time.
constexpr int kEndingSignals[] = {
    SIGHUP,    SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO, SIGPWR,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

template <typename Each>
void for_each_ending_signal(Each each) {
  for (const int signal : kEndingSignals) each(signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) each(signal);
}

// What the signal handler needs, prepared beforehand: it may only make async-signal-safe
// calls, so the name sits in a fixed buffer beside the open directory. A name is written
// into the slot the handler is not told of, and only then is the handler told of it, so
// that a handler running on another thread meanwhile reads a whole name or none.
struct FileToRemove {
  int directory = -1;
  char name[256] = {};
};
FileToRemove gFilesToRemove[2];
std::atomic<int> gFileToRemove{-1};  // the slot of the file to remove; none while negative
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

extern "C" void remove_file_and_end(int signal) {
  const int error = errno;
  const int slot = gFileToRemove.load();
  if (slot >= 0) ::unlinkat(gFilesToRemove[slot].directory, gFilesToRemove[slot].name, 0);
  errno = error;
  // The handler was installed for one use: once it returns, the signal pending again
  // takes its default action, and the run ends by the signal itself.
  ::raise(signal);
}

}  // namespace

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for_each_ending_signal([&set](int signal) { sigaddset(&set, signal); });
  return set;
}

void remove_named_file_on_ending_signals() {
  struct sigaction action {};
  action.sa_handler = &remove_file_and_end;
  action.sa_flags = static_cast<int>(SA_RESETHAND | SA_RESTART);
  action.sa_mask = ending_signals();
  for_each_ending_signal([&action](int signal) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
      ::sigaction(signal, &action, nullptr);
    }
  });
}

void set_file_to_remove(int directory, const char* name) {
  const int spare = gFileToRemove.load() == 0 ? 1 : 0;
  if (name == nullptr || name[0] == '\0' || std::strlen(name) >= sizeof gFilesToRemove[spare].name) {
    gFileToRemove.store(-1);
    return;
  }
  gFilesToRemove[spare].directory = directory;
  std::strcpy(gFilesToRemove[spare].name, name);
  gFileToRemove.store(spare);
}

EndingSignalsHeld::EndingSignalsHeld() {
  const sigset_t set = ending_signals();
  ::sigprocmask(SIG_BLOCK, &set, &previous_);
}

EndingSignalsHeld::~EndingSignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace dravel
