#include "app/platform.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace dravel {

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

void unmap_block(std::uint8_t* data, std::size_t size) noexcept { ::munmap(data, size); }

// The input is mapped rather than copied: its pages come straight from the file cache,
// with no fresh memory to clear. If the file shrinks while it is mapped, touching a page
// past its new end raises SIGBUS; the handler maps a page of zeros there instead, so
// bytes the file no longer delivers read as zero, just as with a short read.
struct MappedInput {
  std::atomic<std::uint8_t*> begin{nullptr};
  std::atomic<std::size_t> size{0};
  std::size_t pageSize = 4096;
};
MappedInput g_mapped_input;

void on_bus_error(int /*signal*/, siginfo_t* info, void* /*context*/) {
  std::uint8_t* const begin = g_mapped_input.begin.load();
  const auto offset = reinterpret_cast<std::uintptr_t>(info->si_addr) - reinterpret_cast<std::uintptr_t>(begin);
  if (begin != nullptr && offset < g_mapped_input.size.load()) {
    std::uint8_t* const page = begin + (offset & ~(g_mapped_input.pageSize - 1));
    void* zeros = ::mmap(page, g_mapped_input.pageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros != MAP_FAILED) return;
  }
  // Any other bus error stays fatal: returning retries the access without this handler.
  std::signal(SIGBUS, SIG_DFL);
}

void unmap_input(std::uint8_t* data, std::size_t size) noexcept {
  g_mapped_input.begin.store(nullptr);
  g_mapped_input.size.store(0);
  ::munmap(data, size);
}

std::optional<ByteBlock> map_input(int fd, std::int32_t size) {
  if (size == 0) return std::nullopt;
  const auto bytes = static_cast<std::size_t>(size);
  void* pages = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
  if (pages == MAP_FAILED) return std::nullopt;
  g_mapped_input.pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  g_mapped_input.size.store(bytes);
  g_mapped_input.begin.store(static_cast<std::uint8_t*>(pages));
  struct sigaction action {};
  action.sa_sigaction = &on_bus_error;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGBUS, &action, nullptr) != 0) {
    unmap_input(static_cast<std::uint8_t*>(pages), bytes);
    return std::nullopt;
  }
  ByteBlock block;
  block.data = std::unique_ptr<std::uint8_t[], BlockRelease>(static_cast<std::uint8_t*>(pages),
                                                             BlockRelease{&unmap_input, bytes});
  block.size = size;
  return block;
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

bool write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

std::string directory_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string file_name_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A new file beside `target`, created with the permissions a plain create would give.
struct TemporaryFile {
  std::string path;
  int fd = -1;
};

std::optional<TemporaryFile> create_temporary_beside(const std::string& target) {
  // Only the start of the name, so that the temporary name stays within the system's
  // limit for any output name that fits it.
  constexpr std::size_t kNameKept = 64;
  const std::string prefix =
      directory_of(target) + "/." + file_name_of(target).substr(0, kNameKept) + "." + std::to_string(::getpid()) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = prefix + std::to_string(attempt) + ".tmp";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return TemporaryFile{std::move(path), fd};
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// Where the bytes must end up: a symbolic link is written through, as a plain open would.
std::string resolve_destination(const std::string& outputName) {
  struct stat link_status {};
  if (::lstat(outputName.c_str(), &link_status) != 0 || !S_ISLNK(link_status.st_mode)) return outputName;
  char* resolved = ::realpath(outputName.c_str(), nullptr);
  if (resolved == nullptr) return outputName;
  std::string destination = resolved;
  std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath allocates with malloc
  return destination;
}

}  // namespace

std::optional<ByteBlock> allocate_page_block(std::int32_t size) {
  if (size < 0) return std::nullopt;
  // One spare byte keeps an empty block a valid mapping.
  const auto bytes = static_cast<std::size_t>(size) + 1;
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return std::nullopt;
  // Large pages cut the page faults of filling the block by a factor of 512; mere advice.
  ::madvise(pages, bytes, MADV_HUGEPAGE);
  ByteBlock block;
  block.data = std::unique_ptr<std::uint8_t[], BlockRelease>(static_cast<std::uint8_t*>(pages),
                                                             BlockRelease{&unmap_block, bytes});
  block.size = size;
  return block;
}

LoadedFile load_file_image(const std::string& path) {
  // Non-blocking, so that a FIFO without a writer cannot stall the open; the type is
  // checked on what was opened, not on the path, so nothing can swap it in between.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return {LoadStatus::NotFound, {}};
  }
  if (status.st_size > std::numeric_limits<std::int32_t>::max()) return {LoadStatus::NoMemory, {}};
  const auto size = static_cast<std::int32_t>(status.st_size);
  if (auto mapped = map_input(file.get(), size)) return {LoadStatus::Ok, std::move(*mapped)};
  // Files that cannot be mapped are read into fresh zero-filled pages.
  auto block = allocate_page_block(size);
  if (!block) return {LoadStatus::NoMemory, {}};
  read_into(file.get(), writable_view_of(*block));
  return {LoadStatus::Ok, std::move(*block)};
}

bool write_output(const std::string& outputName, ByteView bytes) {
  // A file size limit must fail the write, not kill the run before it can clean up.
  std::signal(SIGXFSZ, SIG_IGN);

  const std::string destination = resolve_destination(outputName);
  struct stat existing {};
  const bool exists = ::stat(destination.c_str(), &existing) == 0;
  if (exists && (S_ISDIR(existing.st_mode) || ::faccessat(AT_FDCWD, destination.c_str(), W_OK, AT_EACCESS) != 0)) {
    return false;
  }

  auto temporary = create_temporary_beside(destination);
  if (!temporary) return false;
  FileDescriptor file(temporary->fd);
  // A replaced output keeps its permission bits, as a truncating open would leave them.
  bool ok = !exists || !S_ISREG(existing.st_mode) || ::fchmod(file.get(), existing.st_mode & 07777) == 0;
  ok = ok && write_all(file.get(), bytes);
  ok = file.close() && ok;
  ok = ok && ::rename(temporary->path.c_str(), destination.c_str()) == 0;
  if (!ok) ::unlink(temporary->path.c_str());
  return ok;
}

}  // namespace dravel
