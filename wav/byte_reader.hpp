#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/byte_view.hpp"

namespace dravel {

// The `width` bytes at `offset`, or an empty view unless all of them lie inside `image`.
// Every reader below goes through this one check.
ByteView bytes_at(ByteView image, std::int64_t offset, std::int64_t width);

// Little-endian values assembled byte by byte, so the host's byte order does not matter.
std::optional<std::uint16_t> le16_at(ByteView image, std::int64_t offset);
std::optional<std::uint32_t> le32_at(ByteView image, std::int64_t offset);

// First position p >= start where `tag` occurs with p < size - 4, so a tag filling
// exactly the last four bytes is never found.
std::optional<std::int64_t> find_tag(ByteView image, std::string_view tag, std::int64_t start);

// First position p in start .. last where `tag` occurs, all of it inside `image`.
std::optional<std::int64_t> find_tag_between(ByteView image, std::string_view tag, std::int64_t start,
                                             std::int64_t last);

}  // namespace dravel
