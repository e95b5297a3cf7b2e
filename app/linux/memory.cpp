#include <sys/mman.h>

#include <cstdint>

#include "app/platform.hpp"

namespace dravel {

void* map_fresh_pages(std::size_t bytes) {
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return nullptr;
  // Large pages cut the page faults of filling the block by a factor of 512; mere advice.
  ::madvise(pages, bytes, MADV_HUGEPAGE);
  return pages;
}

void unmap_fresh_pages(std::uint8_t* pages, std::size_t bytes) noexcept { ::munmap(pages, bytes); }

}  // namespace dravel
