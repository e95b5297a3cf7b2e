#include "app/output_name.hpp"

namespace dravel {

std::string make_output_name(const std::string& inputPath) {
  std::string name = inputPath;
  const auto dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name + ".raw";
}

}  // namespace dravel
