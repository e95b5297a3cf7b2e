/*
 * Writes a whole block through repeated WriteFile calls, at the handle's position or at a given
 * offset. Both public functions share one loop, which moves on by what each call really wrote, so
 * a short write resumes at the next byte.
 */
#include "app/windows/handle_writes.hpp"

#include <algorithm>

namespace dravel {

namespace {

// WriteFile counts in 32 bits; larger blocks go in pieces.
constexpr std::size_t kLargestPiece = 1U << 30;

// Writes one piece, at the handle's position or, given `offset`, at that offset.
bool write_piece(HANDLE handle, const std::uint8_t* bytes, std::size_t size, const std::int64_t* offset,
                 std::size_t& put) {
  OVERLAPPED at{};
  if (offset != nullptr) {
    // Split into 32-bit halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(*offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(*offset) >> 32);
  }
  DWORD written = 0;
  const auto wanted = static_cast<DWORD>(std::min(kLargestPiece, size));
  if (::WriteFile(handle, bytes, wanted, &written, offset != nullptr ? &at : nullptr) == 0) return false;
  // Success with no bytes would leave the loop in write_all without progress, so it becomes a
  // failure with its own error code.
  if (written == 0) {
    ::SetLastError(ERROR_WRITE_FAULT);
    return false;
  }
  put = written;
  return true;
}

bool write_all(HANDLE handle, const void* data, std::size_t size, std::int64_t* offset) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    std::size_t put = 0;
    if (!write_piece(handle, bytes + done, size - done, offset, put)) return false;
    done += put;
    if (offset != nullptr) *offset += static_cast<std::int64_t>(put);
  }
  return true;
}

}  // namespace

bool write_whole(HANDLE handle, const void* data, std::size_t size) { return write_all(handle, data, size, nullptr); }

bool write_whole_at(HANDLE file, std::int64_t offset, const void* data, std::size_t size) {
  // The loop advances this function's own copy of offset.
  return write_all(file, data, size, &offset);
}

}  // namespace dravel
