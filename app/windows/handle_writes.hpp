#pragma once

#include <cstddef>
#include <cstdint>

#include "app/windows/windows_api.hpp"

namespace dravel {

// Writes all `size` bytes at `data` to `handle`, however many calls that takes; false on
// the first failed or empty write, with the system's error left in GetLastError.
bool write_whole(HANDLE handle, const void* data, std::size_t size);

// The same at `offset` of a file, leaving no position behind that another thread relies
// on, so that several threads may write one file at once.
bool write_whole_at(HANDLE file, std::int64_t offset, const void* data, std::size_t size);

}  // namespace dravel
