#pragma once

#include <cstddef>

#include "app/windows/windows_api.hpp"

namespace dravel {

// Writes all `size` bytes at `data` to `handle`, however many calls that takes; false on
// the first failed or empty write, with the system's error left in GetLastError.
bool write_whole(HANDLE handle, const void* data, std::size_t size);

}  // namespace dravel
