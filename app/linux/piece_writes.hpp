#pragma once

#include <cstdint>

#include "app/linux/background_flush.hpp"
#include "core/byte_view.hpp"

namespace dravel {

// Writes `bytes` to `fd` at `offset` (from its current position when `offset` is
// negative, as a FIFO or a device takes them) in pieces, each handed to `flush` when there
// is one. False on the first failed write, with errno set by it.
bool write_pieces(int fd, ByteView bytes, std::int64_t offset, BackgroundFlush* flush);

// Copies the first `length` bytes of `from` to `to` the same way.
bool copy_pieces(int from, int to, std::int64_t length, std::int64_t offset, BackgroundFlush* flush);

}  // namespace dravel
