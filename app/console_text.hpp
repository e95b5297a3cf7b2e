#pragma once

#include <string>
#include <string_view>

namespace dravel {

// `name` as it may appear inside a console line: every control character (bytes below
// 0x20, and 0x7F) is shown as "\t", "\n", "\r" or "\xHH" (two lower-case hex digits), so
// that a name can never start a line of its own or move the terminal's cursor. Every
// other byte, backslashes and UTF-8 included, is kept as it is.
std::string escape_control_characters(std::string_view name);

}  // namespace dravel
