#include "app/linux/file_attributes.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace dravel {

namespace {

// File capabilities are dropped by any write to a file, so a rewritten output never
// carries them either.
constexpr std::string_view kDroppedByWrites = "security.capability";

// Reads a list or a value whose size the system gives first, again while it grows.
template <typename Read>
bool read_sized(std::vector<char>& into, Read read) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = read(nullptr, 0);
    if (size < 0) return false;
    into.resize(static_cast<std::size_t>(size));
    const ssize_t got = size == 0 ? 0 : read(into.data(), into.size());
    if (got >= 0) {
      into.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  return false;
}

// The names of the file's extended attributes; empty where the file system has none.
bool attribute_names(int fd, std::vector<std::string>& names) {
  std::vector<char> list;
  if (!read_sized(list, [fd](char* data, std::size_t size) { return ::flistxattr(fd, data, size); })) {
    return errno == ENOTSUP;
  }
  for (std::size_t start = 0; start < list.size();) {
    const std::string name(list.data() + start);
    start += name.size() + 1;
    if (name != kDroppedByWrites) names.push_back(name);
  }
  return true;
}

bool copy_attributes(int original, int copy) {
  std::vector<std::string> wanted;
  std::vector<std::string> present;
  if (!attribute_names(original, wanted) || !attribute_names(copy, present)) return false;
  // A new file may have taken attributes from its directory, such as a default ACL.
  for (const std::string& name : present) {
    bool kept = false;
    for (const std::string& other : wanted) kept = kept || other == name;
    if (!kept && ::fremovexattr(copy, name.c_str()) != 0) return false;
  }
  std::vector<char> value;
  for (const std::string& name : wanted) {
    const bool read = read_sized(value, [original, &name](char* data, std::size_t size) {
      return ::fgetxattr(original, name.c_str(), data, size);
    });
    if (!read || ::fsetxattr(copy, name.c_str(), value.data(), value.size(), 0) != 0) return false;
  }
  return true;
}

// The inode flags a user may set with chattr that say how the file is to be kept, copied
// as a plain write keeps them; append-only and immutable files are never written at all.
constexpr unsigned kKeptFlags = FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOW_FL | FS_COMPR_FL | FS_NOCOMP_FL |
                                FS_NOTAIL_FL | FS_JOURNAL_DATA_FL;

bool unsupported(int error) { return error == ENOTTY || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL; }

// The flags and the project ID, where the file system has them. Set while the copy is still
// empty, since some of them (no copy on write) take effect only then.
bool copy_inode_flags(int original, int copy) {
  int wanted = 0;
  int present = 0;
  if (::ioctl(original, FS_IOC_GETFLAGS, &wanted) != 0 || ::ioctl(copy, FS_IOC_GETFLAGS, &present) != 0) {
    return unsupported(errno);
  }
  const auto kept = static_cast<int>(kKeptFlags);
  const int flags = (present & ~kept) | (wanted & kept);
  if (flags != present && ::ioctl(copy, FS_IOC_SETFLAGS, &flags) != 0) return false;

  fsxattr wantedProject{};
  fsxattr presentProject{};
  if (::ioctl(original, FS_IOC_FSGETXATTR, &wantedProject) != 0 ||
      ::ioctl(copy, FS_IOC_FSGETXATTR, &presentProject) != 0) {
    return unsupported(errno);
  }
  if (presentProject.fsx_projid == wantedProject.fsx_projid) return true;
  presentProject.fsx_projid = wantedProject.fsx_projid;
  return ::ioctl(copy, FS_IOC_FSSETXATTR, &presentProject) == 0;
}

}  // namespace

bool give_attributes_of(int original, int copy) {
  struct stat wanted {};
  struct stat present {};
  if (::fstat(original, &wanted) != 0 || ::fstat(copy, &present) != 0) return false;
  // The owner first: changing it clears the set-user-ID and set-group-ID bits.
  if ((present.st_uid != wanted.st_uid || present.st_gid != wanted.st_gid) &&
      ::fchown(copy, wanted.st_uid, wanted.st_gid) != 0) {
    return false;
  }
  // Access entries inherited from the directory's default ACL count only as far as the mode's
  // group bits allow: the mode stays shut to all while they are replaced, and opens last.
  return ::fchmod(copy, 0) == 0 && copy_attributes(original, copy) && copy_inode_flags(original, copy) &&
         ::fchmod(copy, wanted.st_mode & 07777) == 0;
}

}  // namespace dravel
