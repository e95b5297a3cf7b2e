#include "app/linux/input_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <limits>

#include "app/linux/file_descriptor.hpp"
#include "app/loaded_file.hpp"
#include "app/platform.hpp"

namespace dravel {

namespace {

// The input is mapped rather than copied: its pages come straight from the file cache,
// with no fresh memory to clear. If the file shrinks while it is mapped, touching a page
// past its new end raises SIGBUS; the handler maps a page of zeros there instead, so
// bytes the file no longer delivers read as zero, just as with a short read.
struct MappedInput {
  std::atomic<std::uint8_t*> begin{nullptr};
  std::atomic<std::size_t> size{0};
  std::size_t pageSize = 4096;
  bool handled = false;  // the handler is in place: only then is an input mapped
};
MappedInput gMappedInput;

void on_bus_error(int /*signal*/, siginfo_t* info, void* /*context*/) {
  // The access that faulted may be inside a call whose errno is still to be read.
  const int error = errno;
  std::uint8_t* const begin = gMappedInput.begin.load();
  const auto offset = reinterpret_cast<std::uintptr_t>(info->si_addr) - reinterpret_cast<std::uintptr_t>(begin);
  if (begin != nullptr && offset < gMappedInput.size.load()) {
    std::uint8_t* const page = begin + (offset & ~(gMappedInput.pageSize - 1));
    void* zeros = ::mmap(page, gMappedInput.pageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros != MAP_FAILED) {
      errno = error;
      return;
    }
  }
  // Any other bus error stays fatal: returning retries the access without this handler.
  std::signal(SIGBUS, SIG_DFL);
  errno = error;
}

void unmap_input(std::uint8_t* data, std::size_t size) noexcept {
  gMappedInput.begin.store(nullptr);
  gMappedInput.size.store(0);
  ::munmap(data, size);
}

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

std::optional<ByteBlock> map_input(int fd, std::int32_t size) {
  if (size == 0 || !gMappedInput.handled) return std::nullopt;
  const auto bytes = static_cast<std::size_t>(size);
  void* pages = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
  if (pages == MAP_FAILED) return std::nullopt;
  // Read from the disk in huge-page folios, which the kernel maps whole: one fault and one
  // entry per 2 MiB instead of per 64 KiB and 4 KiB. Pages already in the cache keep the
  // size they were read or written in. A smaller input cannot hold a huge page, and asking
  // would only cost the run the kernel's bookkeeping for it.
  if (bytes >= kHugePageBytes) ::madvise(pages, bytes, MADV_HUGEPAGE);
  gMappedInput.pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  gMappedInput.size.store(bytes);
  gMappedInput.begin.store(static_cast<std::uint8_t*>(pages));
  return owned_block(pages, size, bytes, &unmap_input);
}

// Reads up to `buffer.size()` bytes; stops early at the end of the file or on an error,
// leaving the rest of the buffer as it was (zero).
void read_into(int fd, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace

void read_lost_input_pages_as_zeros() {
  struct sigaction action {};
  action.sa_sigaction = &on_bus_error;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  gMappedInput.handled = ::sigaction(SIGBUS, &action, nullptr) == 0;
}

LoadedFile load_file_image(const std::string& path) {
  // Non-blocking, so that a FIFO without a writer cannot stall the open; the type is
  // checked on what was opened, not on the path, so nothing can swap it in between.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return {LoadStatus::NotFound, {}, {}};
  }
  if (status.st_size > std::numeric_limits<std::int32_t>::max()) return {LoadStatus::NoMemory, {}, {}};
  const auto size = static_cast<std::int32_t>(status.st_size);
  const FileIdentity identity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  return loaded_file(map_input(file.get(), size), size, identity,
                     [&file](std::span<std::uint8_t> pages) { read_into(file.get(), pages); });
}

}  // namespace dravel
