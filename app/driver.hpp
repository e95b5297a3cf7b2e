#pragma once

#include <span>

namespace dravel {

// The whole run for the command line `args` (program name first): prints the banner
// and one report or error line to standard output, and returns the exit status.
int run_dravel(std::span<const char* const> args);

}  // namespace dravel
