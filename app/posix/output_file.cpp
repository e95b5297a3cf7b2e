#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "app/platform.hpp"
#include "app/posix/file_descriptor.hpp"

namespace dravel {

namespace {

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
