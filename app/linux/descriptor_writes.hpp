#pragma once

#include <cstddef>

namespace dravel {

// Writes all `size` bytes at `data` to `fd`, however many calls that takes, going on after
// an interrupted call; false on the first failed or empty write, with errno set by it.
bool write_whole(int fd, const void* data, std::size_t size);

}  // namespace dravel
