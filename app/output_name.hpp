#pragma once

#include <string>

namespace dravel {

// Windows paths may begin with a device or literal prefix ("\\.\", "\\?\"); elsewhere such
// a beginning is part of an ordinary name.
#ifdef _WIN32
inline constexpr bool kPathsHavePrefixes = true;
#else
inline constexpr bool kPathsHavePrefixes = false;
#endif

// The input path with everything from its last "." dropped and ".raw" appended. Only
// "." ends the search, so a dot in a directory name counts when the file name has
// none, and a dot at index 0 never does. With `pathsHavePrefixes`, a device or literal
// prefix is kept as it is and the rule applies to the rest of the path.
std::string make_output_name(const std::string& inputPath, bool pathsHavePrefixes = kPathsHavePrefixes);

}  // namespace dravel
