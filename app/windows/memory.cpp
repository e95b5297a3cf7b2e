#include <cstdint>

#include "app/platform.hpp"
#include "app/windows/windows_api.hpp"

namespace dravel {

// Committed pages come zeroed; large pages would need a privilege that ordinary accounts
// do not hold.
void* map_fresh_pages(std::size_t bytes) {
  return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmap_fresh_pages(std::uint8_t* pages, std::size_t /*bytes*/) noexcept { ::VirtualFree(pages, 0, MEM_RELEASE); }

}  // namespace dravel
