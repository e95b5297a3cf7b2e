/*
 * Converts names between UTF-16 and UTF-8 one code point at a time, keeping no state between
 * calls. Going to bytes, surrogate pairs are joined first and each code is then written in one to
 * four bytes. Coming back, each sequence is checked and measured before its code is written as one
 * or two units. Malformed input never stops either direction: lone surrogates pass through as
 * codes, and bytes that do not decode become replacement characters.
 */
#include "app/windows/wide_text.hpp"

#include <array>
#include <cstdint>

namespace dravel {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kHighSurrogates = 0xD800;
constexpr char32_t kLowSurrogates = 0xDC00;
constexpr char32_t kSurrogatesEnd = 0xE000;
constexpr char32_t kSupplementary = 0x10000;
constexpr char32_t kLastCodePoint = 0x10FFFF;

bool is_high_surrogate(char32_t unit) { return unit >= kHighSurrogates && unit < kLowSurrogates; }
bool is_low_surrogate(char32_t unit) { return unit >= kLowSurrogates && unit < kSurrogatesEnd; }

void append_utf8(std::string& out, char32_t code) {
  const auto put = [&out](char32_t byte) { out.push_back(static_cast<char>(static_cast<std::uint8_t>(byte))); };
  if (code < 0x80) {
    put(code);
  } else if (code < 0x800) {
    put(0xC0 | (code >> 6));
    put(0x80 | (code & 0x3F));
  } else if (code < kSupplementary) {
    put(0xE0 | (code >> 12));
    put(0x80 | ((code >> 6) & 0x3F));
    put(0x80 | (code & 0x3F));
  } else {
    put(0xF0 | (code >> 18));
    put(0x80 | ((code >> 12) & 0x3F));
    put(0x80 | ((code >> 6) & 0x3F));
    put(0x80 | (code & 0x3F));
  }
}

void append_utf16(std::wstring& out, char32_t code) {
  if (code < kSupplementary) {
    out.push_back(static_cast<wchar_t>(code));
    return;
  }
  const char32_t offset = code - kSupplementary;
  out.push_back(static_cast<wchar_t>(kHighSurrogates + (offset >> 10)));
  out.push_back(static_cast<wchar_t>(kLowSurrogates + (offset & 0x3FF)));
}

// The code point of the sequence starting at `text[at]` and its length in bytes, or
// nothing when the bytes there are not one.
struct Decoded {
  char32_t code = kReplacement;
  std::size_t length = 0;
};

// Needs `at` to be inside `text`. Surrogate codes are deliberately not refused: ED A0 80 gives
// 0xD800, which `narrow` writes for a lone surrogate and `widen` must restore.
Decoded decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<std::uint8_t>(text[at]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code = lead & 0x1FU;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code = lead & 0x0FU;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code = lead & 0x07U;
  } else {
    return {};
  }
  if (at + length > text.size()) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<std::uint8_t>(text[at + i]);
    if ((next & 0xC0) != 0x80) return {};
    code = (code << 6) | (next & 0x3FU);
  }
  // Overlong forms would give a second spelling of the same name.
  constexpr std::array<char32_t, 5> kShortestFrom = {0, 0, 0x80, 0x800, kSupplementary};
  // C0 AF gathers to 0x2F, below the 0x80 where two-byte forms begin, so it is refused.
  if (code < kShortestFrom[length] || code > kLastCodePoint) return {};
  return {code, length};
}

}  // namespace

std::string narrow(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t code = static_cast<char16_t>(wide[i]);
    if (is_high_surrogate(code) && i + 1 < wide.size() && is_low_surrogate(static_cast<char16_t>(wide[i + 1]))) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      code = kSupplementary + ((code - kHighSurrogates) << 10) + (static_cast<char16_t>(wide[i + 1]) - kLowSurrogates);
      ++i;
    }
    append_utf8(out, code);
  }
  return out;
}

std::wstring widen(std::string_view text) {
  std::wstring out;
  // Enough for the whole result: no sequence yields more units than it has bytes.
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const Decoded decoded = decode_at(text, at);
    append_utf16(out, decoded.code);
    // A failed decode has length 0; stepping one byte keeps the loop moving, so a cut-off E2 82
    // becomes two replacement characters.
    at += decoded.length == 0 ? 1 : decoded.length;
  }
  return out;
}

}  // namespace dravel
