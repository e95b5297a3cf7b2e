/*
 * Narrows the wide arguments, program name included, runs the program on them and returns its
 * status after the console hold.
 */
#include <span>
#include <string>
#include <vector>

#include "app/driver.hpp"
#include "app/windows/console_wait.hpp"
#include "app/windows/wide_text.hpp"
#include "app/windows/windows_api.hpp"

// The arguments arrive as UTF-16, so that any name works whatever the code page.
int wmain(int argc, wchar_t** argv) {
  const std::span<wchar_t*> wide(argv, static_cast<std::size_t>(argc));
  std::vector<std::string> arguments;
  arguments.reserve(wide.size());
  for (const wchar_t* argument : wide) arguments.push_back(dravel::narrow(argument));
  // These pointers borrow from the strings, so the list above must be complete first: growing it
  // later could move short strings and leave pointers dangling.
  std::vector<const char*> pointers;
  pointers.reserve(arguments.size());
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  const int status = dravel::run_dravel(pointers);
  dravel::hold_console_of_its_own();
  return status;
}
