#include "app/page_block.hpp"

#include "app/platform.hpp"

namespace dravel {

std::optional<ByteBlock> allocate_page_block(std::int32_t size) {
  if (size < 0) return std::nullopt;
  // One spare byte keeps an empty block a valid mapping.
  const auto bytes = static_cast<std::size_t>(size) + 1;
  void* pages = map_fresh_pages(bytes);
  if (pages == nullptr) return std::nullopt;
  return owned_block(pages, size, bytes, &unmap_fresh_pages);
}

}  // namespace dravel
