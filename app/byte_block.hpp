#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/byte_view.hpp"

namespace dravel {

// Releases a block with the function that matches where it came from, so that a mapped
// file and fresh pages share one owning type.
struct BlockRelease {
  void (*release)(std::uint8_t* data, std::size_t size) noexcept = nullptr;
  std::size_t size = 0;

  void operator()(std::uint8_t* data) const noexcept {
    if (release != nullptr) release(data, size);
  }
};

// A byte array with one owner.
struct ByteBlock {
  std::unique_ptr<std::uint8_t[], BlockRelease> data;
  std::int32_t size = 0;
};

// Takes ownership of `extent` bytes at `data`, of which the first `size` are the block,
// to be given back with `release`.
inline ByteBlock owned_block(void* data, std::int32_t size, std::size_t extent,
                             void (*release)(std::uint8_t* data, std::size_t size) noexcept) {
  ByteBlock block;
  block.data =
      std::unique_ptr<std::uint8_t[], BlockRelease>(static_cast<std::uint8_t*>(data), BlockRelease{release, extent});
  block.size = size;
  return block;
}

inline ByteView view_of(const ByteBlock& block) { return {block.data.get(), static_cast<std::size_t>(block.size)}; }

inline std::span<std::uint8_t> writable_view_of(ByteBlock& block) {
  return {block.data.get(), static_cast<std::size_t>(block.size)};
}

}  // namespace dravel
