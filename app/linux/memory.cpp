#include <sys/mman.h>

#include <cstdint>

#include "app/platform.hpp"

namespace dravel {

namespace {

void unmap_block(std::uint8_t* data, std::size_t size) noexcept { ::munmap(data, size); }

}  // namespace

std::optional<ByteBlock> allocate_page_block(std::int32_t size) {
  if (size < 0) return std::nullopt;
  // One spare byte keeps an empty block a valid mapping.
  const auto bytes = static_cast<std::size_t>(size) + 1;
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return std::nullopt;
  // Large pages cut the page faults of filling the block by a factor of 512; mere advice.
  ::madvise(pages, bytes, MADV_HUGEPAGE);
  return owned_block(pages, size, bytes, &unmap_block);
}

}  // namespace dravel
