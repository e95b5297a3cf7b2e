#pragma once

namespace dravel {

// From now on, Ctrl-C, Ctrl-Break and closing the console remove a temporary file that the
// file system would not mark for deletion, before the system ends the run.
void remove_unmarked_temporary_on_console_events();

}  // namespace dravel
