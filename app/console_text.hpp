#pragma once

#include <string>
#include <string_view>

namespace dravel {

// What standard error is told, before the system's reason, when standard output fails.
inline constexpr std::string_view kWriteErrorPrefix = "dravel: write error: ";

// `name` as it may appear inside a console line, so that no name can start a line of its
// own, move the terminal's cursor or reorder what the terminal shows: "\t", "\n" and "\r"
// for those controls, and "\xHH" (two lower-case hex digits) for each byte of any other C0
// or C1 control, DEL, the Unicode line and paragraph separators, the bidirectional
// controls, and every byte that is not part of well-formed UTF-8. Every other byte,
// backslashes included, is kept as it is.
std::string escape_control_characters(std::string_view name);

}  // namespace dravel
