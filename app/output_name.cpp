#include "app/output_name.hpp"

#include <string_view>

namespace dravel {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The length of a "\\.\" or "\\?\" prefix (either separator) at the start of `path`, or 0.
std::size_t prefix_length(std::string_view path) {
  constexpr std::size_t kPrefix = 4;
  if (path.size() < kPrefix) return 0;
  const bool prefixed =
      is_separator(path[0]) && is_separator(path[1]) && (path[2] == '.' || path[2] == '?') && is_separator(path[3]);
  return prefixed ? kPrefix : 0;
}

}  // namespace

std::string make_output_name(const std::string& inputPath, bool pathsHavePrefixes) {
  const std::size_t start = pathsHavePrefixes ? prefix_length(inputPath) : 0;
  std::string name = inputPath;
  const auto dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > start) name.resize(dot);
  return name + ".raw";
}

}  // namespace dravel
