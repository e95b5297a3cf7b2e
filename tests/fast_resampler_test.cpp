#include "dsp/fast_resampler.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tests/conversion_fixture.hpp"

namespace dravel {
namespace {

using testing::Bytes;
using testing::decoded;
using testing::DecodedWav;
using testing::WavFields;

Bytes noise(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  for (std::uint8_t& byte : out) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(seed >> 24);
  }
  return out;
}

// Runs both conversions over the whole stream and reports the first byte that differs.
void expect_same_bytes(const DecodedWav& wav) {
  const auto length = output_length_for(wav.format.frameCount, wav.format.sampleRate);
  ASSERT_TRUE(length);
  std::vector<std::int8_t> reference(static_cast<std::size_t>(*length));
  std::vector<std::int8_t> fast(reference.size(), 99);
  resample_to_stream(wav.image, wav.format, reference);
  resample_to_stream_fast(wav.image, wav.format, fast);
  const auto mismatch = std::mismatch(reference.begin(), reference.end(), fast.begin());
  EXPECT_EQ(mismatch.first, reference.end())
      << "first difference at sample " << (mismatch.first - reference.begin()) << " of " << reference.size();
}

struct Layout {
  std::uint16_t channels;
  std::uint16_t bits;
};
constexpr Layout kLayouts[] = {{1, 8}, {2, 8}, {1, 16}, {2, 16}};
constexpr std::uint32_t kRates[] = {0,     1,     7,     4000,  8000,  11025, 12345,  16000,     22050,
                                    24000, 32000, 44100, 48000, 88200, 96000, 192000, 0x7FFFFFFF};
constexpr std::int32_t kFrameCounts[] = {0, 1, 2, 63, 64, 65, 130, 5000, 250000};

TEST(FastResampler, MatchesTheReferenceForEveryFormatRateAndShortLength) {
  for (const Layout layout : kLayouts) {
    for (const std::uint32_t rate : kRates) {
      for (const std::int32_t frames : kFrameCounts) {
        SCOPED_TRACE(::testing::Message() << layout.channels << " ch, " << layout.bits << " bit, " << rate << " Hz, "
                                          << frames << " frames");
        // Very low rates stretch a few frames into a huge stream; long streams have their own test.
        if (output_length_for(frames, static_cast<std::int32_t>(rate)).value_or(INT32_MAX) > (1 << 22)) continue;
        const auto size = static_cast<std::size_t>(frames) * layout.channels * layout.bits / 8;
        expect_same_bytes(decoded({.channels = layout.channels, .sampleRate = rate, .bitsPerSample = layout.bits},
                                  noise(size, rate + static_cast<std::uint32_t>(frames))));
      }
    }
  }
}

TEST(FastResampler, MatchesTheReferenceWhereThePositionMovesByWholeSpacingsAndWhereItStops) {
  // The position moves by whole spacings from 2^23 on and stops once the step is at most
  // half a spacing: from 2^23 at 8000 Hz, 2^24 at 11025 Hz and 2^26 at 44100 Hz.
  struct LongCase {
    std::uint32_t rate;
    Layout layout;
    std::int32_t frames;
  };
  constexpr LongCase kLongCases[] = {
      {8000, {2, 16}, (1 << 23) + 5000},
      {11025, {1, 8}, (1 << 24) + 70000},
      {44100, {1, 8}, (1 << 26) + 300000},
  };
  for (const LongCase& c : kLongCases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.frames << " frames");
    const auto size = static_cast<std::size_t>(c.frames) * c.layout.channels * c.layout.bits / 8;
    expect_same_bytes(decoded({.channels = c.layout.channels, .sampleRate = c.rate, .bitsPerSample = c.layout.bits},
                              noise(size, c.rate)));
  }
}

}  // namespace
}  // namespace dravel
