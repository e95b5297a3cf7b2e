#include "app/output_name.hpp"

#include <gtest/gtest.h>

namespace dravel {
namespace {

struct NameCase {
  const char* input;
  const char* output;
};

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

TEST(MakeOutputName, HoldsPathsOfAnyLength) {
  const std::string long_stem(5000, 'a');
  EXPECT_EQ(make_output_name(long_stem + ".wav"), long_stem + ".raw");
}

}  // namespace
}  // namespace dravel
