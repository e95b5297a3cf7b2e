/*
 * Checks that make_output_name cuts the input at its last dot and adds .raw, treating the path as
 * plain text. One table goes through the default call. The other passes the prefix switch as true
 * and as false, then holds the default to the result that kPathsHavePrefixes selects.
 */
#include "app/output_name.hpp"

#include <gtest/gtest.h>

namespace dravel {
namespace {

struct NameCase {
  const char* input;
  const char* output;
};

// A dot at index 0 does not count, so ".wav" gets .raw appended, while the last dot of "../voice"
// is at index 1 and gives "..raw". Separators do not stop the search: "tmp.old/take" loses its
// file name too.
constexpr NameCase kNameCases[] = {
    {"voice.wav", "voice.raw"},  {"a.b.wav", "a.b.raw"},
    {"sound", "sound.raw"},      {"x.", "x.raw"},
    {".wav", ".wav.raw"},        {"", ".raw"},
    {"take.raw", "take.raw"},    {"tmp.old\\take", "tmp.raw"},
    {"tmp.old/take", "tmp.raw"}, {"dir/voice.wav", "dir/voice.raw"},
    {"./voice", "./voice.raw"},  {"../voice", "..raw"},
};

TEST(MakeOutputName, ReplacesTheTextFromTheLastDot) {
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(make_output_name(c.input), c.output);
  }
}

// A device or literal prefix is skipped where paths have such prefixes, and is an ordinary
// part of the name elsewhere.
TEST(MakeOutputName, SkipsADeviceOrLiteralPrefixOnlyWherePathsHaveThem) {
  struct PrefixCase {
    const char* input;
    const char* withPrefixes;
    const char* withoutPrefixes;
  };
  // With the prefix skipped, the dot rule starts after its four characters: what remains of
  // \\.\.wav is .wav, whose dot comes first, so .raw is appended.
  constexpr PrefixCase kPrefixCases[] = {
      {R"(\\.\C:\in\take)", R"(\\.\C:\in\take.raw)", R"(\\.raw)"},
      {R"(\\?\C:\in\take)", R"(\\?\C:\in\take.raw)", R"(\\?\C:\in\take.raw)"},
      {R"(\\?\C:\in\take.wav)", R"(\\?\C:\in\take.raw)", R"(\\?\C:\in\take.raw)"},
      {R"(\\.\C:\tmp.old\take)", R"(\\.\C:\tmp.raw)", R"(\\.\C:\tmp.raw)"},
      {"//./C:/in/take", "//./C:/in/take.raw", "//.raw"},
      {R"(\\.\.wav)", R"(\\.\.wav.raw)", R"(\\.\.raw)"},
      {R"(\\.\)", R"(\\.\.raw)", R"(\\.raw)"},
      {R"(\\server\share\take)", R"(\\server\share\take.raw)", R"(\\server\share\take.raw)"},
      {R"(x\\.\take)", R"(x\\.raw)", R"(x\\.raw)"},
  };
  for (const PrefixCase& c : kPrefixCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(make_output_name(c.input, true), c.withPrefixes);
    EXPECT_EQ(make_output_name(c.input, false), c.withoutPrefixes);
    EXPECT_EQ(make_output_name(c.input), kPathsHavePrefixes ? c.withPrefixes : c.withoutPrefixes);
  }
}

}  // namespace
}  // namespace dravel
