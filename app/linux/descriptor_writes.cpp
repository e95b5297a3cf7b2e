#include "app/linux/descriptor_writes.hpp"

#include <unistd.h>

#include <cerrno>

namespace dravel {

bool write_whole(int fd, const void* data, std::size_t size, std::int64_t offset) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t put =
        offset < 0 ? ::write(fd, bytes + done, size - done)
                   : ::pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    // A write that takes nothing and names no error: the device has no room left, as a plain
    // write to it would be told.
    if (put == 0) {
      errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace dravel
