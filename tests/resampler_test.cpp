/*
 * Pins down the conversion to signed 8-bit output at 16000 Hz: first the output length, then the
 * value of one frame, then whole streams. The stream tests build a WAV in memory and pass it to
 * convert, which sizes the buffer with output_length_for before it calls resample_to_stream. A
 * sample is the interpolated frame value divided by 4 and truncated toward zero. Two tests expect
 * the rounding of binary32 arithmetic, so a more exact calculation would fail them.
 */
#include "dsp/resampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/conversion_fixture.hpp"

namespace dravel {
namespace {

using testing::Bytes;
using testing::decoded;
using testing::DecodedWav;
using testing::values8;
using testing::WavFields;

// The buffer starts as 99, a value that no case expects, so a byte left unwritten shows up. A
// refused length gives an empty vector.
std::vector<std::int8_t> convert(const DecodedWav& wav) {
  const auto length = output_length_for(wav.format.frameCount, wav.format.sampleRate);
  std::vector<std::int8_t> out(static_cast<std::size_t>(length.value_or(0)), 99);
  resample_to_stream(wav.image, wav.format, out);
  return out;
}

struct LengthCase {
  std::int32_t frameCount;
  std::int32_t sampleRate;
  std::int32_t length;  // 0: refused
};

// The duration in samples, frameCount * 16000 / sampleRate, goes up to the next multiple of 256
// even when it already is one: 256 frames at 16000 Hz give 512. At 1 Hz, 134217 frames make
// 2147472000 samples and round up to 2147472128, while one frame more passes the 32-bit limit.
constexpr LengthCase kLengthCases[] = {
    {16000, 16000, 16128},
    {1, 16000, 256},
    {0, 16000, 256},
    {255, 16000, 256},
    {256, 16000, 512},
    {44100, 22050, 32256},
    {5, 0, 256},
    {0, 0, 256},
    {2147483391, 16000, 2147483392},
    {2147483392, 16000, 0},
    {2147483647, 1, 0},
    {134217, 1, 2147472128},
    {134218, 1, 0},
};

TEST(OutputLengthFor, IsTheNextWholeBlockAboveTheDurationAndRefusesWhatDoesNotFit) {
  for (const LengthCase& c : kLengthCases) {
    SCOPED_TRACE(::testing::Message() << c.frameCount << " frames at " << c.sampleRate << " Hz");
    const auto length = output_length_for(c.frameCount, c.sampleRate);
    if (c.length == 0) {
      EXPECT_EQ(length, std::nullopt);
    } else {
      EXPECT_EQ(length, c.length);
    }
  }
}

TEST(FetchFrame, MixesChannelsAndKeepsTheHighByteTruncatingTowardZero) {
  struct FetchCase {
    const char* name;
    WavFields fields;
    Bytes samples;
    std::int32_t frame0;
  };
  // Channels are averaged and the half is cut toward zero: 10 and -3 give 7 / 2 = 3, and -3 and 0
  // give -1. A 16-bit sample counts by its high byte, so 0xFFFF is -1 and 0x00FF is 0.
  const FetchCase cases[] = {
      {"8-bit 0x00", {}, {0x00}, -128},
      {"8-bit 0xFF", {}, {0xFF}, 127},
      {"8-bit stereo 10, -3", {.channels = 2}, values8({10, -3}), 3},
      {"8-bit stereo -3, 0", {.channels = 2}, values8({-3, 0}), -1},
      {"16-bit -1", {.bitsPerSample = 16}, testing::samples16({-1}), -1},
      {"16-bit 0x00FF", {.bitsPerSample = 16}, testing::samples16({0x00FF}), 0},
      {"16-bit 0x8000", {.bitsPerSample = 16}, testing::samples16({-32768}), -128},
      {"16-bit stereo 10, -3 (high bytes)",
       {.channels = 2, .bitsPerSample = 16},
       testing::samples16({10 * 256 + 255, -3 * 256}),
       3},
  };
  for (const FetchCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedWav wav = decoded(c.fields, c.samples);
    EXPECT_EQ(fetch_frame(wav.image, wav.format, 0), c.frame0);
    EXPECT_EQ(fetch_frame(wav.image, wav.format, 5), c.frame0) << "past the end reads the last frame";
  }
}

struct ConversionCase {
  const char* name;
  WavFields fields;
  Bytes samples;
  std::vector<std::int8_t> head;  // the first output bytes
  std::int8_t tail;               // every byte after them
};

TEST(ResampleToStream, TableOfConversions) {
  // At 8000 Hz every second sample lies midway: frames 0 and 16 give 0, then 8 / 4 = 2, then 16 /
  // 4 = 4 to the end of the block. In the stereo row the frames mix to 3 and 15, whose midpoint 9
  // gives 2.
  const ConversionCase cases[] = {
      {"16000 Hz: sample j is frame j / 4, the last frame repeats",
       {},
       values8({8, 12, -8, -5, -3, 127, -128, 7}),
       {2, 3, -2, -1, 0, 31, -32, 1},
       1},
      {"8000 Hz: midpoints", {.sampleRate = 8000}, values8({0, 16}), {0, 2}, 4},
      {"8-bit byte values", {}, {0x00, 0xFF, 0x80, 0x7C, 0x7D}, {-32, 31, 0, -1}, 0},
      {"16-bit high bytes", {.bitsPerSample = 16}, testing::samples16({-1, 0x00FF, -32768, 0x7FFF}), {0, 0, -32}, 31},
      {"stereo is mixed before interpolation",
       {.channels = 2, .sampleRate = 8000},
       values8({10, -3, 20, 10}),
       {0, 2},
       3},
      {"rate 0: every byte is frame 0", {.sampleRate = 0}, values8({-20, 100}), {}, -5},
      {"no frames: silence", {}, {}, {}, 0},
      {"partial frame only: silence", {.bitsPerSample = 16}, {0x00}, {}, 0},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::int8_t> out = convert(decoded(c.fields, c.samples));
    ASSERT_EQ(out.size(), 256u);
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(c.head.size()), out.end(),
                            [&](std::int8_t sample) { return sample == c.tail; }));
  }
}

TEST(ResampleToStream, TheBinary32RoundingOfTheUpperWeightCanTakeOneStepOffAConstant) {
  // Equal neighbours s: (1 - frac) * s + float(frac * s) may fall just short of s, and the
  // truncation then lands on s - 1, which shows whenever s is a multiple of 4.
  struct RoundingCase {
    int value;
    std::int8_t usual;
    std::int8_t rounded;
    std::vector<std::size_t> roundedAt;
  };
  // The step lost is toward zero for either sign: 100 gives 24 instead of 25, and -12 gives -2
  // instead of -3.
  const RoundingCase cases[] = {
      {100, 25, 24, {7, 10, 14, 20}},
      {12, 3, 2, {1}},
      {-12, -3, -2, {1}},
  };
  for (const RoundingCase& c : cases) {
    SCOPED_TRACE(c.value);
    const std::vector<std::int8_t> out =
        convert(decoded({.sampleRate = 11025}, values8(std::vector<int>(300, c.value))));
    for (std::size_t j = 0; j < 32; ++j) {
      const bool rounded = std::find(c.roundedAt.begin(), c.roundedAt.end(), j) != c.roundedAt.end();
      EXPECT_EQ(out[j], rounded ? c.rounded : c.usual) << "at " << j;
    }
  }
}

TEST(ResampleToStream, TheBinary32PositionStopsAdvancingOnLongInputs) {
  // At 8000 Hz the step is 0.5; from 2^23 on binary32 values are 1 apart, so 2^23 + 0.5
  // rounds back to 2^23 (ties to even) and the position never moves again.
  constexpr std::int32_t kStall = 1 << 23;
  // The 1000 frames past the stall are what a moving position would reach. They add 2000 samples,
  // which round up to the 2048 in the size check. Frame k holds 4 * (k % 25) and so comes out as k
  // % 25.
  Bytes samples(kStall + 1000);
  for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<std::uint8_t>(128 + 4 * (k % 25));
  const std::vector<std::int8_t> out = convert(decoded({.sampleRate = 8000}, samples));
  ASSERT_EQ(out.size(), static_cast<std::size_t>(2 * kStall + 2048));

  const auto frameValue = [&](std::int64_t k) { return static_cast<std::int8_t>((k % 25)); };
  EXPECT_EQ(out[2 * kStall - 2], frameValue(kStall - 1));
  // Position 2^23 - 0.5 is still exact, since binary32 values just below 2^23 are 0.5 apart. The
  // frames around it are 28 and 32, so the sample is 60 / 8 = 7.
  EXPECT_EQ(out[2 * kStall - 1], static_cast<std::int8_t>((4 * ((kStall - 1) % 25) + 4 * (kStall % 25)) / 8));
  EXPECT_TRUE(std::all_of(out.begin() + 2 * std::ptrdiff_t{kStall}, out.end(),
                          [frameValue](std::int8_t sample) { return sample == frameValue(kStall); }));
  // These frames give 8 and 9. If they were equal, the check above could not show a position that
  // had moved one frame on.
  EXPECT_NE(frameValue(kStall), frameValue(kStall + 1));
}

}  // namespace
}  // namespace dravel
