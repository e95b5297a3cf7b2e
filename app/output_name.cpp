/*
 * Builds an output path from the text of the input path, without consulting the file system.
 */
#include "app/output_name.hpp"

#include <string_view>

namespace dravel {

std::string make_output_name(const std::string& inputPath, bool pathsHavePrefixes) {
  const std::size_t start = pathsHavePrefixes ? prefix_length(std::string_view(inputPath)) : 0;
  std::string name = inputPath;
  const auto dot = name.find_last_of('.');
  // With a prefix, start is 4, so the dot at index 2 of "\\.\x" stays.
  if (dot != std::string::npos && dot > start) name.resize(dot);
  return name + ".raw";
}

}  // namespace dravel
