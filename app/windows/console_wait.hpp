#pragma once

#include <string_view>

#include "app/windows/windows_api.hpp"

namespace dravel {

// What the console calls report at the end of a run.
struct ConsoleFacts {
  bool outputIsConsole = false;  // standard output writes to a console window
  bool inputIsConsole = false;   // standard input reads from one, so a key can be read
  DWORD processesAttached = 0;   // GetConsoleProcessList's count; 0 when it failed
  bool hasWindow = false;        // the console has a window (Windows Terminal's hidden one counts)
};

// A console that belongs to this process alone was made for it (a file dropped on the
// program in Explorer, a double click) and closes with it, before its lines can be read;
// a console shared with cmd, PowerShell or a script, and output that goes to a file or a
// pipe, stay as they are. A console without a window (a program started this one with
// CREATE_NO_WINDOW) is read by no one, and a key would never come.
constexpr bool waits_for_key(const ConsoleFacts& facts) {
  return facts.outputIsConsole && facts.inputIsConsole && facts.processesAttached == 1 && facts.hasWindow;
}

inline constexpr std::string_view kKeyToClose = "Press any key to close this window.\n";

// Says so and waits for a key where waits_for_key holds; does nothing otherwise.
void hold_console_of_its_own();

}  // namespace dravel
