#include <bit>
#include <cstdint>

#include "app/platform.hpp"
#include "app/windows/windows_api.hpp"

namespace dravel {

int usable_cores() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) == 0 || process == 0) return 1;
  return std::popcount(static_cast<std::uint64_t>(process));
}

int most_cores() { return usable_cores(); }

// The run takes every core of its mask from the start, so there is none to take up later.
bool core_left_idle(int /*threads*/) { return false; }

}  // namespace dravel
