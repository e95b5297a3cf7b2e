#pragma once

#include <csignal>

namespace dravel {

// The signals that end a run from outside: every one whose default action ends the
// process, such as SIGINT, SIGTERM, SIGALRM, SIGUSR1 or SIGXCPU, but the faults of a crash.
sigset_t ending_signals();

// From now on, an ending signal first removes the named file registered below, if any,
// and then ends the run by the signal itself. A signal the caller chose to ignore stays
// ignored.
void remove_named_file_on_ending_signals();

// The file the handler removes: `name` in the open directory `directory`; an empty name
// removes none. Only to be called while the ending signals are held.
void set_file_to_remove(int directory, const char* name);

// Holds the ending signals back while a name is being made or taken away, so that the
// handler always knows whether the file it would remove exists.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;
  ~EndingSignalsHeld();

 private:
  sigset_t previous_{};
};

}  // namespace dravel
