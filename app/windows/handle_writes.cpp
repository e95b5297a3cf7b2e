#include "app/windows/handle_writes.hpp"

#include <algorithm>
#include <cstdint>

namespace dravel {

bool write_whole(HANDLE handle, const void* data, std::size_t size) {
  // WriteFile counts in 32 bits; larger blocks go in pieces.
  constexpr std::size_t kLargestPiece = 1U << 30;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    DWORD put = 0;
    const auto wanted = static_cast<DWORD>(std::min(kLargestPiece, size - done));
    if (::WriteFile(handle, bytes + done, wanted, &put, nullptr) == 0) return false;
    if (put == 0) {
      ::SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    done += put;
  }
  return true;
}

}  // namespace dravel
