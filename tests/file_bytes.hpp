/*
 * Moves whole files between disk and memory in binary mode, so that no system translates line
 * ends; writing replaces whatever content the file had.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tools/wav_builder.hpp"

namespace dravel::testing {

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives no bytes, just as an empty one does.
inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace dravel::testing
