#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dravel {

// Windows paths may begin with a device or literal prefix ("\\.\", "\\?\"); elsewhere such
// a beginning is part of an ordinary name.
#ifdef _WIN32
inline constexpr bool kPathsHavePrefixes = true;
#else
inline constexpr bool kPathsHavePrefixes = false;
#endif

// The length of a "\\.\" or "\\?\" prefix (either separator) at the start of `path`, or 0;
// for the narrow names of the command line and the wide names of the Windows calls.
template <typename Char>
constexpr std::size_t prefix_length(std::basic_string_view<Char> path) {
  constexpr std::size_t kPrefix = 4;
  const auto separator = [](Char c) { return c == Char('\\') || c == Char('/'); };
  if (path.size() < kPrefix) return 0;
  const bool prefixed =
      separator(path[0]) && separator(path[1]) && (path[2] == Char('.') || path[2] == Char('?')) && separator(path[3]);
  return prefixed ? kPrefix : 0;
}

// The input path with everything from its last "." dropped and ".raw" appended. Only
// "." ends the search, so a dot in a directory name counts when the file name has
// none, and a dot at index 0 never does. With `pathsHavePrefixes`, a device or literal
// prefix is kept as it is and the rule applies to the rest of the path.
std::string make_output_name(const std::string& inputPath, bool pathsHavePrefixes = kPathsHavePrefixes);

}  // namespace dravel
