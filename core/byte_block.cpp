/*
 * Makes zero-filled heap blocks that carry their own release function, and copies byte spans into
 * them. Failure comes back as an empty optional.
 */
#include "core/byte_block.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace dravel {

namespace {

void free_heap_block(std::uint8_t* data, std::size_t /*size*/) noexcept { std::free(data); }

}  // namespace

std::optional<ByteBlock> allocate_heap_block(std::int32_t size) {
  if (size < 0) return std::nullopt;
  // calloc(0) may legitimately return null; one spare byte keeps "empty" distinct from "failed".
  const auto bytes = static_cast<std::size_t>(size) + 1;
  auto* data = static_cast<std::uint8_t*>(std::calloc(bytes, 1));
  if (data == nullptr) return std::nullopt;
  ByteBlock block;
  // The size given to the release function counts the spare byte; `block.size` does not.
  block.data = std::unique_ptr<std::uint8_t[], BlockRelease>(data, BlockRelease{&free_heap_block, bytes});
  block.size = size;
  return block;
}

std::optional<ByteBlock> copy_to_block(std::span<const std::uint8_t> bytes) {
  // Block sizes are signed 32-bit, so a longer span is refused before the cast below could change
  // its length.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  auto block = allocate_heap_block(static_cast<std::int32_t>(bytes.size()));
  if (block) std::copy(bytes.begin(), bytes.end(), block->data.get());
  return block;
}

}  // namespace dravel
