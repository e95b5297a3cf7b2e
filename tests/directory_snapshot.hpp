#pragma once

// Every entry of a directory tree with what a reader could tell of it, to show that a run
// changed exactly the entries it should and nothing else.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <set>
#include <string>

#include "tests/file_bytes.hpp"

namespace dravel::testing {

struct Entry {
  mode_t type = 0;
  mode_t permissions = 0;
  uid_t owner = 0;
  gid_t group = 0;
  nlink_t links = 0;
  ino_t inode = 0;
  Bytes content;  // of a regular file
  std::string linkTarget;
  std::map<std::string, std::string> attributes;
  int inodeFlags = 0;  // chattr's, of a regular file

  // What a rewrite must keep: everything but the bytes and the inode.
  bool same_attributes(const Entry& other) const {
    return type == other.type && permissions == other.permissions && owner == other.owner && group == other.group &&
           links == other.links && attributes == other.attributes && inodeFlags == other.inodeFlags;
  }
  bool operator==(const Entry& other) const {
    return same_attributes(other) && inode == other.inode && content == other.content && linkTarget == other.linkTarget;
  }
};

inline int inode_flags_of(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  int flags = 0;
  if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = 0;
  if (fd >= 0) close(fd);
  return flags;
}

inline std::map<std::string, std::string> attributes_of(const std::filesystem::path& path) {
  std::map<std::string, std::string> attributes;
  char names[4096];
  const ssize_t length = llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    char value[4096];
    const ssize_t size = lgetxattr(path.c_str(), names + at, value, sizeof value);
    attributes[names + at] = size < 0 ? "?" : std::string(value, static_cast<std::size_t>(size));
  }
  return attributes;
}

// Every entry under `root`, by its path from there; links are not followed.
inline std::map<std::string, Entry> snapshot(const std::filesystem::path& root) {
  std::map<std::string, Entry> entries;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::filesystem::path& path = it->path();
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) continue;
    Entry entry{status.st_mode & S_IFMT,
                status.st_mode & 07777,
                status.st_uid,
                status.st_gid,
                status.st_nlink,
                status.st_ino,
                {},
                {},
                attributes_of(path)};
    if (S_ISREG(status.st_mode)) {
      entry.content = read_file(path);
      entry.inodeFlags = inode_flags_of(path);
    }
    if (S_ISLNK(status.st_mode)) entry.linkTarget = std::filesystem::read_symlink(path).string();
    entries[path.lexically_relative(root).string()] = std::move(entry);
  }
  return entries;
}

// Access ACLs in the system's own encoding: a version, then (tag, permissions, id) entries.
inline std::string acl(std::initializer_list<std::array<std::uint32_t, 3>> entries) {
  std::string encoded(4, '\0');
  encoded[0] = 2;
  for (const auto& [tag, permissions, id] : entries) {
    const std::uint16_t tag16 = static_cast<std::uint16_t>(tag);
    const std::uint16_t permissions16 = static_cast<std::uint16_t>(permissions);
    encoded.append(reinterpret_cast<const char*>(&tag16), 2);
    encoded.append(reinterpret_cast<const char*>(&permissions16), 2);
    encoded.append(reinterpret_cast<const char*>(&id), 4);
  }
  return encoded;
}
inline constexpr std::uint32_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
inline constexpr std::uint32_t kNoId = 0xFFFFFFFF;

// The paths whose entries differ between two snapshots, or are in only one of them.
inline std::set<std::string> changed(const std::map<std::string, Entry>& before,
                                     const std::map<std::string, Entry>& after) {
  std::set<std::string> paths;
  for (const auto& [path, entry] : before) {
    const auto now = after.find(path);
    if (now == after.end() || !(now->second == entry)) paths.insert(path);
  }
  for (const auto& [path, entry] : after) {
    if (!before.contains(path)) paths.insert(path);
  }
  return paths;
}

}  // namespace dravel::testing
