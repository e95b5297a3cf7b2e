#pragma once

#include <string>

namespace dravel {

// The input path with everything from its last "." dropped and ".raw" appended. Only
// "." ends the search, so a dot in a directory name counts when the file name has
// none, and a dot at index 0 never does.
std::string make_output_name(const std::string& inputPath);

}  // namespace dravel
