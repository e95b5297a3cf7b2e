#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace dravel {

// Releases a block with the function that matches the allocator it came from,
// so that heap blocks and mapped pages share one owning type.
struct BlockRelease {
  void (*release)(std::uint8_t* data, std::size_t size) noexcept = nullptr;
  std::size_t size = 0;

  void operator()(std::uint8_t* data) const noexcept {
    if (release != nullptr) release(data, size);
  }
};

// A zero-filled byte array with one owner; empty blocks still own a valid pointer.
struct ByteBlock {
  std::unique_ptr<std::uint8_t[], BlockRelease> data;
  std::int32_t size = 0;
};

// Zero-filled heap block of `size` bytes, or nothing when it cannot be had.
std::optional<ByteBlock> allocate_heap_block(std::int32_t size);

// Heap block holding a copy of `bytes` (images built in memory rather than read from disk).
std::optional<ByteBlock> copy_to_block(std::span<const std::uint8_t> bytes);

inline std::span<const std::uint8_t> view_of(const ByteBlock& block) {
  return {block.data.get(), static_cast<std::size_t>(block.size)};
}

inline std::span<std::uint8_t> writable_view_of(ByteBlock& block) {
  return {block.data.get(), static_cast<std::size_t>(block.size)};
}

}  // namespace dravel
