#include <cstdint>

#include "app/platform.hpp"
#include "app/windows/windows_api.hpp"

namespace dravel {

namespace {

void release_pages(std::uint8_t* data, std::size_t /*size*/) noexcept { ::VirtualFree(data, 0, MEM_RELEASE); }

}  // namespace

std::optional<ByteBlock> allocate_page_block(std::int32_t size) {
  if (size < 0) return std::nullopt;
  // One spare byte keeps an empty block a valid allocation. Committed pages come zeroed;
  // large pages would need a privilege that ordinary accounts do not hold.
  const auto bytes = static_cast<std::size_t>(size) + 1;
  void* pages = ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (pages == nullptr) return std::nullopt;
  return owned_block(pages, size, bytes, &release_pages);
}

}  // namespace dravel
