#include "web/header_prefix.hpp"

#include <algorithm>
#include <limits>

namespace dravel {

namespace {

constexpr std::int64_t kMaxImage = std::numeric_limits<std::int32_t>::max();

// Whether the `width` bytes at `offset` of the whole file are decided by `known`: they
// have arrived, or some of them lie past the end, where the whole scan reads nothing.
bool decided(ByteView known, std::int64_t total, std::int64_t offset, std::int64_t width) {
  return offset + width <= static_cast<std::int64_t>(known.size()) || offset + width > total;
}

// The chunk the scan's walk reaches from the "fmt " chunk (the find itself, or a "data"
// after it that the chunks before show the find to lie inside), when every header the walk
// reads is decided.
std::optional<std::int64_t> walk_reached(ByteView known, std::int64_t total, std::int64_t fmt, std::int64_t found) {
  for (std::int64_t chunk = fmt + 4; chunk != found;) {
    if (!decided(known, total, chunk, 8)) return std::nullopt;
    const ByteView header = bytes_at(known, chunk, 8);
    if (header.empty()) return found;  // past the end: the find stands
    if (chunk > found && header[0] == 'd' && header[1] == 'a' && header[2] == 't' && header[3] == 'a') return chunk;
    const std::uint32_t size = *le32_at(header, 4);
    chunk += 8 + static_cast<std::int64_t>(size) + (size & 1);
  }
  return found;
}

// Whether the scan of the whole file reads nothing that has not arrived, step by step as it
// reads. A tag found in the known bytes is the whole file's first one too; one not found
// there may lie later.
bool scan_decided(ByteView known, std::int64_t total) {
  const auto riff = find_tag(known, "RIFF", 0);
  if (!riff) return false;
  const auto fmt = find_tag(known, "WAVEfmt ", *riff);
  if (!fmt) return false;
  // The format's fields end with the bits per sample, 26 bytes after the tag.
  if (!decided(known, total, *fmt + 26, 2)) return false;
  if (*fmt + 28 > static_cast<std::int64_t>(known.size())) return true;  // past the end
  const HeaderStatus status = decode_wav_header(known).status;
  if (status != HeaderStatus::Ok && status != HeaderStatus::NoData) return true;  // refused on a field
  const auto found = find_tag(known, "data", *fmt + 28);
  if (!found) return false;
  const auto reached = walk_reached(known, total, *fmt, *found);
  return reached && decided(known, total, *reached + 4, 4);
}

}  // namespace

std::optional<HeaderScan> scan_of_prefix(ByteView known, std::int64_t total) {
  total = std::min(total, kMaxImage);
  known = known.first(std::min<std::size_t>(known.size(), static_cast<std::size_t>(total)));
  const bool whole = static_cast<std::int64_t>(known.size()) == total;
  if (!whole && !scan_decided(known, total)) return std::nullopt;
  HeaderScan scan = decode_wav_header(known);
  if (scan.status == HeaderStatus::Ok && !whole) {
    // Only the frames the whole file holds count, as the scan of the whole file counts them.
    const std::uint32_t declared = *le32_at(known, scan.format.dataOffset - 4);
    const std::int64_t frameSize = frame_size_of(scan.format);
    const std::int64_t present = (total - scan.format.dataOffset) / frameSize;
    scan.format.frameCount =
        static_cast<std::int32_t>(std::min<std::int64_t>(declared / static_cast<std::uint32_t>(scan.format.channels) /
                                                             static_cast<std::uint32_t>(scan.format.bitsPerSample / 8),
                                                         present));
  }
  return scan;
}

}  // namespace dravel
