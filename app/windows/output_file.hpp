#pragma once

namespace dravel {

// From now on, Ctrl-C, Ctrl-Break, closing the console and logging off wait while an
// earlier output is rewritten in place, until it holds the whole new stream, and remove a
// temporary file that the file system would not mark for deletion, before the system
// ends the run.
void watch_console_events();

}  // namespace dravel
