#include "app/linux/piece_writes.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "app/linux/descriptor_writes.hpp"

namespace dravel {

namespace {

// Writes go out in pieces of this size, so that the flush that follows a replacement
// finds most of the data already on its way to the disk.
// How it relates to the chunks: see dsp/split_policy.hpp.
constexpr std::size_t kPieceSize = std::size_t{1} << 21;

}  // namespace

bool write_pieces(int fd, ByteView bytes, std::int64_t offset, BackgroundFlush* flush) {
  for (std::size_t done = 0; done < bytes.size(); done += kPieceSize) {
    const std::size_t size = std::min(kPieceSize, bytes.size() - done);
    const std::int64_t at = offset < 0 ? -1 : offset + static_cast<std::int64_t>(done);
    if (!write_whole(fd, bytes.data() + done, size, at)) return false;
    if (flush != nullptr) flush->piece_written(static_cast<std::size_t>(at < 0 ? 0 : at), size);
  }
  return true;
}

bool copy_pieces(int from, int to, std::int64_t length, std::int64_t offset, BackgroundFlush* flush) {
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kPieceSize);
  const auto total = static_cast<std::size_t>(length);
  for (std::size_t done = 0; done < total;) {
    const ssize_t got = ::pread(from, buffer.get(), std::min(kPieceSize, total - done), static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    const auto size = static_cast<std::size_t>(got);
    const std::int64_t at = offset < 0 ? -1 : offset + static_cast<std::int64_t>(done);
    if (!write_pieces(to, ByteView(buffer.get(), size), at, flush)) return false;
    done += size;
  }
  return true;
}

}  // namespace dravel
