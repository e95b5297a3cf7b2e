#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/windows/windows_api.hpp"

// What the output file's path says, decided without the system: the parts of a path, a
// stream part, where a symbolic link leads, and which attributes a written output gets.
namespace dravel {

// `\` and `/` both separate directories; a full path holds at least one.
std::wstring directory_of(std::wstring_view path);
std::wstring file_name_of(std::wstring_view path);

// Whether the full path names an alternate data stream ("file:stream"): a ":" anywhere
// after the drive, past a "\\?\" or "\\.\" prefix.
bool has_stream_part(std::wstring_view fullPath);

// A symbolic link's reparse data: the target as the system stores it, and whether it is
// relative to the link's directory.
struct SymbolicLink {
  std::wstring target;
  bool relative = false;
};

// The symbolic link in the reparse data read from a file (FSCTL_GET_REPARSE_POINT);
// nothing for any other kind of reparse point or for data that does not hold one whole.
std::optional<SymbolicLink> parse_symbolic_link(std::span<const std::uint8_t> reparseData);

// The full path that the link at `linkPath` leads to, with "." and ".." resolved as the
// system resolves them in a link; nothing when the target is not a path this program can
// follow (a device or volume name of the system's own namespace).
std::optional<std::wstring> symbolic_link_destination(std::wstring_view linkPath, const SymbolicLink& link);

// The attributes of an output once it has been written: those an earlier output had that
// a rewrite keeps (hidden, system, not indexed), and always the archive attribute, so that
// a changed file never looks backed up already.
DWORD attributes_after_write(std::optional<DWORD> earlier);

}  // namespace dravel
