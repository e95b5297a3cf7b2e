#pragma once

#include <cstdint>
#include <optional>

#include "app/byte_block.hpp"

namespace dravel {

// Zero-filled block of fresh pages of `size` bytes; empty when there is no memory.
std::optional<ByteBlock> allocate_page_block(std::int32_t size);

}  // namespace dravel
