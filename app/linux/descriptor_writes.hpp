#pragma once

#include <cstddef>
#include <cstdint>

namespace dravel {

// Writes all `size` bytes at `data` to `fd`, at `offset` (from the current position when
// it is negative, as a FIFO, a device or a console takes them), however many calls that
// takes, going on after an interrupted call; false on the first failed or empty write,
// with errno set by it.
bool write_whole(int fd, const void* data, std::size_t size, std::int64_t offset = -1);

}  // namespace dravel
