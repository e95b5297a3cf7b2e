#include "app/console_text.hpp"

#include <cstddef>
#include <cstdint>

namespace dravel {

namespace {

// One character of the name: its code point and how many bytes encode it, or a single
// byte that does not begin well-formed UTF-8 (`length` 1, `wellFormed` false).
struct Character {
  char32_t codePoint = 0;
  std::size_t length = 1;
  bool wellFormed = false;
};

bool continuation_at(std::string_view text, std::size_t at, unsigned char low = 0x80, unsigned char high = 0xBF) {
  if (at >= text.size()) return false;
  const auto byte = static_cast<unsigned char>(text[at]);
  return byte >= low && byte <= high;
}

// Decodes by the table of well-formed byte sequences: no overlong forms, no surrogates,
// nothing above U+10FFFF.
Character character_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {lead, 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (!continuation_at(text, at + i, i == 1 ? low : 0x80, i == 1 ? high : 0xBF)) return {lead, 1, false};
    value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3Fu);
  }
  return {value, length, true};
}

// Characters that would let a name end a line, move the cursor or reorder the text.
bool must_be_escaped(char32_t c) {
  const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
  const bool lineBreak = c == 0x2028 || c == 0x2029;
  const bool bidiControl =
      c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
  return control || lineBreak || bidiControl;
}

void append_hex_byte(std::string& shown, unsigned char byte) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  shown += "\\x";
  shown += kHexDigits[byte >> 4];
  shown += kHexDigits[byte & 0x0F];
}

}  // namespace

std::string escape_control_characters(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    const Character character = character_at(name, at);
    const std::string_view bytes = name.substr(at, character.length);
    at += character.length;
    if (character.wellFormed && !must_be_escaped(character.codePoint)) {
      shown += bytes;
    } else if (character.codePoint == '\t') {
      shown += "\\t";
    } else if (character.codePoint == '\n') {
      shown += "\\n";
    } else if (character.codePoint == '\r') {
      shown += "\\r";
    } else {
      for (const char byte : bytes) append_hex_byte(shown, static_cast<unsigned char>(byte));
    }
  }
  return shown;
}

}  // namespace dravel
