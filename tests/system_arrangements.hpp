#pragma once

// Arrangements of the black-box tests that only POSIX systems offer (FIFOs, file modes,
// resource limits, another user). On Windows the cases that need them are skipped with
// `kPosixOnlySkip` as the reason.
#include <filesystem>
#include <string_view>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace dravel::testing {

#ifdef _WIN32
inline constexpr std::string_view kPosixOnlySkip = "needs POSIX file modes, umask and symbolic links";
#else
inline constexpr std::string_view kPosixOnlySkip;
#endif

inline bool make_fifo([[maybe_unused]] const std::filesystem::path& path) {
#ifdef _WIN32
  return false;
#else
  return mkfifo(path.c_str(), 0644) == 0;
#endif
}

}  // namespace dravel::testing
