#include "app/linux/ending_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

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
// calls, so the name sits in a fixed buffer beside the open directory.
struct FileToRemove {
  volatile std::sig_atomic_t exists = 0;
  int directory = -1;
  char name[256] = {};
};
FileToRemove gFileToRemove;

extern "C" void remove_file_and_end(int signal) {
  if (gFileToRemove.exists != 0) ::unlinkat(gFileToRemove.directory, gFileToRemove.name, 0);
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
  gFileToRemove.exists = 0;
  if (name == nullptr || name[0] == '\0' || std::strlen(name) >= sizeof gFileToRemove.name) return;
  gFileToRemove.directory = directory;
  std::strcpy(gFileToRemove.name, name);
  gFileToRemove.exists = 1;
}

EndingSignalsHeld::EndingSignalsHeld() {
  const sigset_t set = ending_signals();
  ::sigprocmask(SIG_BLOCK, &set, &previous_);
}

EndingSignalsHeld::~EndingSignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace dravel
