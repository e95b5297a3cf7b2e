#include "app/windows/output_path.hpp"

#include <cstring>
#include <vector>

#include "app/output_name.hpp"

namespace dravel {

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool is_drive(std::wstring_view path, std::size_t at) {
  return path.size() >= at + 2 && ((path[at] >= L'A' && path[at] <= L'Z') || (path[at] >= L'a' && path[at] <= L'z')) &&
         path[at + 1] == L':';
}

// The end of the next directory or file name that starts at `at`.
std::size_t component_end(std::wstring_view path, std::size_t at) {
  while (at < path.size() && !is_separator(path[at])) ++at;
  return at;
}

// The length of the part of a full path that ".." never climbs above: the drive, the
// server and share, or the volume, with any prefix.
std::size_t root_length(std::wstring_view path) {
  std::size_t at = prefix_length(path);
  if (at == 0 && path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    at = 2;  // a network path: the server and the share
    return component_end(path, component_end(path, at) + 1);
  }
  if (is_drive(path, at)) return at + 2;
  if (at > 0 && path.substr(at, 4) == L"UNC\\") return component_end(path, component_end(path, at + 4) + 1);
  return at > 0 ? component_end(path, at) : 0;
}

// `path` with "." dropped and each ".." taking away the name before it, never the root.
std::wstring resolve_dots(std::wstring_view path) {
  const std::size_t root = std::min(root_length(path), path.size());
  std::vector<std::wstring_view> names;
  for (std::size_t at = root; at < path.size();) {
    const std::size_t end = component_end(path, at);
    const std::wstring_view name = path.substr(at, end - at);
    if (name == L"..") {
      if (!names.empty()) names.pop_back();
    } else if (!name.empty() && name != L".") {
      names.push_back(name);
    }
    at = end + 1;
  }
  std::wstring resolved(path.substr(0, root));
  for (const std::wstring_view name : names) resolved.append(L"\\").append(name);
  return resolved;
}

std::uint32_t le_at(std::span<const std::uint8_t> data, std::size_t offset, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | data[offset + static_cast<std::size_t>(i)];
  return value;
}

}  // namespace

std::wstring directory_of(std::wstring_view path) {
  const auto separator = path.find_last_of(L"\\/");
  return separator == std::wstring_view::npos ? L"." : std::wstring(path.substr(0, separator));
}

std::wstring file_name_of(std::wstring_view path) {
  const auto separator = path.find_last_of(L"\\/");
  return std::wstring(separator == std::wstring_view::npos ? path : path.substr(separator + 1));
}

bool has_stream_part(std::wstring_view fullPath) {
  std::size_t at = prefix_length(fullPath);
  if (is_drive(fullPath, at)) at += 2;
  return fullPath.find(L':', at) != std::wstring_view::npos;
}

std::optional<SymbolicLink> parse_symbolic_link(std::span<const std::uint8_t> reparseData) {
  // The reparse tag and data length, then the symbolic link's own fields: the substitute
  // and print names as byte offsets and lengths into the path buffer, and the flags.
  constexpr std::size_t kPathBuffer = 20;
  if (reparseData.size() < kPathBuffer || le_at(reparseData, 0, 4) != IO_REPARSE_TAG_SYMLINK) return std::nullopt;
  const std::size_t offset = le_at(reparseData, 8, 2);
  const std::size_t length = le_at(reparseData, 10, 2);
  const std::uint32_t flags = le_at(reparseData, 16, 4);
  if (length == 0 || length % 2 != 0 || offset % 2 != 0 || kPathBuffer + offset + length > reparseData.size()) {
    return std::nullopt;
  }
  SymbolicLink link;
  link.target.resize(length / 2);
  std::memcpy(link.target.data(), reparseData.data() + kPathBuffer + offset, length);
  link.relative = (flags & SYMLINK_FLAG_RELATIVE) != 0;
  return link;
}

std::optional<std::wstring> symbolic_link_destination(std::wstring_view linkPath, const SymbolicLink& link) {
  if (!link.relative) {
    // Absolute targets are names of the system's own namespace; only its drive and network
    // names ("\??\C:\...", "\??\UNC\...") are paths a program can use, as "\\?\...".
    if (!link.target.starts_with(LR"(\??\)") || link.target.size() == 4) return std::nullopt;
    return resolve_dots(LR"(\\?\)" + link.target.substr(4));
  }
  // A relative target starting with a separator starts at the root of the link's drive.
  if (!link.target.empty() && is_separator(link.target[0])) {
    return resolve_dots(std::wstring(linkPath.substr(0, root_length(linkPath))) + link.target);
  }
  return resolve_dots(directory_of(linkPath) + L"\\" + link.target);
}

DWORD attributes_after_write(std::optional<DWORD> earlier) {
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  return FILE_ATTRIBUTE_ARCHIVE | (earlier.value_or(0) & kKept);
}

}  // namespace dravel
