#pragma once

#include <cstdint>
#include <span>

namespace dravel {

// Read-only bytes: a file image, or any part of one.
using ByteView = std::span<const std::uint8_t>;

}  // namespace dravel
