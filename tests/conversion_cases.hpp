#pragma once

// The inputs on which the fast path and the pieces of a split stream are compared with the
// plain loop, and the output samples around which the position's runs change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "dsp/resampler.hpp"
#include "tests/conversion_fixture.hpp"

namespace dravel::testing {

struct Layout {
  std::uint16_t channels;
  std::uint16_t bits;
};

inline constexpr Layout kLayouts[] = {{1, 8}, {2, 8}, {1, 16}, {2, 16}};
// 74666 Hz has the widest step the AVX2 loop takes its pairs at with byte shuffles, 76543 Hz a
// step just past it.
inline constexpr std::uint32_t kRates[] = {0,     1,     7,     4000,  8000,  11025, 12345, 16000,  22050,     24000,
                                           32000, 44100, 48000, 74666, 76543, 88200, 96000, 192000, 0x7FFFFFFF};
inline constexpr std::int32_t kFrameCounts[] = {0, 1, 2, 63, 64, 65, 130, 5000, 250000};

// Calls check(wav) for every layout, rate and short length, each under its own trace.
template <typename Check>
void for_each_short_input(const Check& check) {
  for (const Layout layout : kLayouts) {
    for (const std::uint32_t rate : kRates) {
      for (const std::int32_t frames : kFrameCounts) {
        SCOPED_TRACE(::testing::Message() << layout.channels << " ch, " << layout.bits << " bit, " << rate << " Hz, "
                                          << frames << " frames");
        // Very low rates stretch a few frames into a huge stream; long streams have their own test.
        if (output_length_for(frames, static_cast<std::int32_t>(rate)).value_or(INT32_MAX) > (1 << 22)) continue;
        const auto size = static_cast<std::size_t>(frames) * layout.channels * layout.bits / 8;
        check(decoded({.channels = layout.channels, .sampleRate = rate, .bitsPerSample = layout.bits},
                      noise(size, rate + static_cast<std::uint32_t>(frames))));
      }
    }
  }
}

// Calls check(wav) for inputs where the position moves by whole spacings and where it
// stops: from 2^23 on it moves by whole spacings, and it stops once the step is at most
// half a spacing: from 2^23 at 8000 Hz, 2^24 at 11025 Hz and 2^26 at 44100 Hz.
template <typename Check>
void for_each_long_input(const Check& check) {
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
    check(decoded({.channels = c.layout.channels, .sampleRate = c.rate, .bitsPerSample = c.layout.bits},
                  noise(size, c.rate)));
  }
}

// The plain loop's whole stream of `wav`.
inline std::vector<std::int8_t> reference_of(const DecodedWav& wav) {
  const auto length = output_length_for(wav.format.frameCount, wav.format.sampleRate);
  std::vector<std::int8_t> reference(static_cast<std::size_t>(length.value_or(0)));
  resample_to_stream(wav.image, wav.format, reference);
  return reference;
}

// Reports the first sample at which `other` differs from `reference`.
inline void expect_same(const std::vector<std::int8_t>& reference, const std::vector<std::int8_t>& other,
                        const char* how) {
  const auto mismatch = std::mismatch(reference.begin(), reference.end(), other.begin());
  EXPECT_EQ(mismatch.first, reference.end())
      << how << ": first difference at sample " << (mismatch.first - reference.begin()) << " of " << reference.size();
}

// Output samples around which the position's runs change: where it enters a new binade,
// where it reaches the last frame, and where it stops; with the first few samples.
inline std::vector<std::int64_t> turning_points(float step, std::int64_t length, std::int32_t frameCount) {
  std::set<std::int64_t> points;
  const auto around = [&](std::int64_t j) {
    for (std::int64_t near = std::max<std::int64_t>(j - 2, 0); near <= std::min(j + 2, length); ++near) {
      points.insert(near);
    }
  };
  around(0);
  float pos = 0.0F;
  for (std::int64_t j = 1; j <= length; ++j) {
    const float next = pos + step;
    if (next == pos) {
      around(j);
      break;
    }
    if (pos == 0.0F || std::ilogb(next) != std::ilogb(pos) ||
        (static_cast<std::int64_t>(next) >= frameCount - 1 && static_cast<std::int64_t>(pos) < frameCount - 1)) {
      around(j);
    }
    pos = next;
  }
  return {points.begin(), points.end()};
}

}  // namespace dravel::testing
