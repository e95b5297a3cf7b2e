/*
 * Bounds-checked reads and tag searches over bytes in memory. The readers and the search take
 * their bytes through bytes_at and turn its empty view into nullopt, which is unambiguous because
 * they never ask for zero bytes. find_tag only works out the last allowed start and leaves the
 * search to find_tag_between.
 */
#include "wav/byte_reader.hpp"

#include <algorithm>
#include <cstring>

namespace dravel {

ByteView bytes_at(ByteView image, std::int64_t offset, std::int64_t width) {
  const auto size = static_cast<std::int64_t>(image.size());
  // Comparing with size - offset cannot overflow here, whereas offset + width could.
  if (offset < 0 || width < 0 || offset > size || width > size - offset) return {};
  return image.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(width));
}

std::optional<std::uint16_t> le16_at(ByteView image, std::int64_t offset) {
  const ByteView b = bytes_at(image, offset, 2);
  if (b.empty()) return std::nullopt;
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::optional<std::uint32_t> le32_at(ByteView image, std::int64_t offset) {
  const ByteView b = bytes_at(image, offset, 4);
  if (b.empty()) return std::nullopt;
  // Widened before the shift, as b[3] << 24 in int would reach the sign bit.
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

std::optional<std::int64_t> find_tag_between(ByteView image, std::string_view tag, std::int64_t start,
                                             std::int64_t last) {
  const auto length = static_cast<std::int64_t>(tag.size());
  if (tag.empty() || start < 0 || start > last) return std::nullopt;
  // If a tag at last would run past the image, the whole search gives nothing, so last must be
  // capped beforehand.
  const ByteView haystack = bytes_at(image, start, last - start + length);
  if (haystack.empty()) return std::nullopt;
  // Each place the tag's first byte stands is found by memchr, which the C library makes
  // fast, so that a long file without the tag is passed over quickly.
  const auto first = static_cast<std::uint8_t>(tag.front());
  // With start 10, last 12 and a 4-byte tag, haystack holds 6 bytes but only 3 starts, so memcmp
  // stays inside it.
  const std::size_t candidates = static_cast<std::size_t>(last - start) + 1;
  for (std::size_t at = 0; at < candidates; ++at) {
    const void* found = std::memchr(haystack.data() + at, first, candidates - at);
    if (found == nullptr) return std::nullopt;
    at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - haystack.data());
    if (std::memcmp(haystack.data() + at, tag.data(), tag.size()) == 0) return start + static_cast<std::int64_t>(at);
  }
  return std::nullopt;
}

std::optional<std::int64_t> find_tag(ByteView image, std::string_view tag, std::int64_t start) {
  const auto size = static_cast<std::int64_t>(image.size());
  const auto length = static_cast<std::int64_t>(tag.size());
  // In 100 bytes a 4-byte tag may start up to 95, an 8-byte one up to 92.
  return find_tag_between(image, tag, start, std::min(size - 5, size - length));
}

}  // namespace dravel
