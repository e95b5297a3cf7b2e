#include "dsp/fast_resampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "dsp/parallel_resampler.hpp"
#include "tests/conversion_fixture.hpp"

namespace dravel {

// Test names and messages show a kernel by its name.
void PrintTo(VectorKernel kernel, std::ostream* out) { *out << (kernel == VectorKernel::Avx2 ? "Avx2" : "Baseline"); }

namespace {

using testing::Bytes;
using testing::decoded;
using testing::DecodedWav;
using testing::noise;
using testing::WavFields;

void expect_same(const std::vector<std::int8_t>& reference, const std::vector<std::int8_t>& other, const char* how) {
  const auto mismatch = std::mismatch(reference.begin(), reference.end(), other.begin());
  EXPECT_EQ(mismatch.first, reference.end())
      << how << ": first difference at sample " << (mismatch.first - reference.begin()) << " of " << reference.size();
}

// Split points fall wherever these piece counts put them, including pieces of no samples.
constexpr int kPieceCounts[] = {2, 3, 7, 16};

// Runs the reference, the fast path and the fast path split into pieces on threads over
// the whole stream, and reports the first byte that differs.
void expect_same_bytes(const DecodedWav& wav) {
  const auto length = output_length_for(wav.format.frameCount, wav.format.sampleRate);
  ASSERT_TRUE(length);
  std::vector<std::int8_t> reference(static_cast<std::size_t>(*length));
  resample_to_stream(wav.image, wav.format, reference);
  std::vector<std::int8_t> other(reference.size(), 99);
  resample_to_stream_fast(wav.image, wav.format, other);
  expect_same(reference, other, "fast path");
  std::fill(other.begin(), other.end(), 99);
  resample_to_stream_parallel(wav.image, wav.format, other);
  expect_same(reference, other, "split as for a run");
  for (const int pieces : kPieceCounts) {
    std::fill(other.begin(), other.end(), 99);
    resample_to_stream_in_pieces(wav.image, wav.format, other, pieces);
    expect_same(reference, other, (std::to_string(pieces) + " pieces").c_str());
  }
}

struct Layout {
  std::uint16_t channels;
  std::uint16_t bits;
};

// The equivalences below are run once with each kernel; one that this build or processor
// cannot run is skipped with the reason.
class EachKernel : public ::testing::TestWithParam<VectorKernel> {
 protected:
  void SetUp() override {
    if (!use_kernel(GetParam())) {
      GTEST_SKIP() << "this build or processor has no " << ::testing::PrintToString(GetParam()) << " kernel";
    }
  }
  void TearDown() override { use_kernel(kernel_before_); }

 private:
  VectorKernel kernel_before_ = kernel_in_use();
};
class FastResampler : public EachKernel {};
class ResampleRangeFast : public EachKernel {};
const auto kErnelName = [](const ::testing::TestParamInfo<VectorKernel>& info) {
  return ::testing::PrintToString(info.param);
};
INSTANTIATE_TEST_SUITE_P(EveryKernel, FastResampler, ::testing::ValuesIn(kVectorKernels), kErnelName);
INSTANTIATE_TEST_SUITE_P(EveryKernel, ResampleRangeFast, ::testing::ValuesIn(kVectorKernels), kErnelName);
constexpr Layout kLayouts[] = {{1, 8}, {2, 8}, {1, 16}, {2, 16}};
// 74666 Hz has the widest step the AVX2 loop takes its pairs at with byte shuffles, 76543 Hz a
// step just past it.
constexpr std::uint32_t kRates[] = {0,     1,     7,     4000,  8000,  11025, 12345, 16000,  22050,     24000,
                                    32000, 44100, 48000, 74666, 76543, 88200, 96000, 192000, 0x7FFFFFFF};
constexpr std::int32_t kFrameCounts[] = {0, 1, 2, 63, 64, 65, 130, 5000, 250000};

TEST_P(FastResampler, MatchesTheReferenceForEveryFormatRateAndShortLength) {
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

TEST_P(FastResampler, MatchesTheReferenceWhereThePositionMovesByWholeSpacingsAndWhereItStops) {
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

// Output samples around which the position's runs change: where it enters a new binade,
// where it reaches the last frame, and where it stops; with the first few samples.
std::vector<std::int64_t> turning_points(float step, std::int64_t length, std::int32_t frameCount) {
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

TEST(PositionAfter, IsTheRepeatedAdditionAcrossEveryBinadeAndWhereThePositionStops) {
  // Rate 1 stops the position at 2048 after 2^25 additions, 44100 Hz at 2^26 after about
  // 24 million; 0 never moves it, and the highest rate steps over whole binades at once.
  struct StepCase {
    std::int32_t rate;
    std::int64_t additions;
  };
  constexpr StepCase kCases[] = {{0, 1000},          {1, 40'000'000},     {7, 1'000'000},
                                 {8000, 20'000'000}, {11025, 30'000'000}, {44100, 30'000'000},
                                 {48000, 5'000'000}, {192000, 5'000'000}, {0x7FFFFFFF, 1'000'000}};
  for (const StepCase& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz");
    const float step = step_for(c.rate);
    const std::vector<std::int64_t> turns = turning_points(step, c.additions, 0x7FFFFFFF);
    std::size_t nextTurn = 0;
    float pos = 0.0F;
    for (std::int64_t j = 0; j <= c.additions; ++j) {
      const bool checked = j < 3000 || j % 9973 == 0 || (nextTurn < turns.size() && turns[nextTurn] == j);
      if (nextTurn < turns.size() && turns[nextTurn] == j) ++nextTurn;
      if (checked && position_after(step, j) != pos) {
        ADD_FAILURE() << "after " << j << " additions: " << position_after(step, j) << " instead of " << pos;
        break;
      }
      pos += step;
    }
  }
}

TEST_P(ResampleRangeFast, StartsAnywhereWithTheBytesOfTheWholeStream) {
  // Streams that cross many binades, reach their last frame early, or stop the position
  // (rate 1: 2^25 samples, most of them past the stop); each piece starts at a sample where
  // the runs change and runs to a little past the next such sample.
  struct RangeCase {
    std::uint32_t rate;
    Layout layout;
    std::int32_t frames;
  };
  constexpr RangeCase kCases[] = {
      {44100, {2, 16}, 300000}, {8000, {1, 8}, 200000}, {22050, {2, 8}, 150000},          {16000, {1, 16}, 70000},
      {192000, {1, 8}, 50000},  {1, {1, 8}, 2100},      {0x7FFFFFFF, {2, 16}, 1'000'000},
  };
  for (const RangeCase& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.frames << " frames");
    const auto size = static_cast<std::size_t>(c.frames) * c.layout.channels * c.layout.bits / 8;
    const DecodedWav wav = decoded(
        {.channels = c.layout.channels, .sampleRate = c.rate, .bitsPerSample = c.layout.bits}, noise(size, c.rate));
    const auto length = static_cast<std::int64_t>(*output_length_for(wav.format.frameCount, wav.format.sampleRate));
    std::vector<std::int8_t> reference(static_cast<std::size_t>(length));
    resample_to_stream(wav.image, wav.format, reference);
    const std::vector<std::int64_t> starts = turning_points(step_for(wav.format.sampleRate), length, c.frames);
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const std::int64_t first = starts[i];
      const std::int64_t end = std::min(length, (i + 3 < starts.size() ? starts[i + 3] : length) + 1000);
      std::vector<std::int8_t> piece(static_cast<std::size_t>(end - first), 99);
      resample_range_fast(wav.image, wav.format, first, piece);
      const auto expectedBegin = reference.begin() + static_cast<std::ptrdiff_t>(first);
      const auto mismatch = std::mismatch(piece.begin(), piece.end(), expectedBegin);
      if (mismatch.first != piece.end()) {
        ADD_FAILURE() << "piece from " << first << " to " << end << ": first difference at sample "
                      << (first + (mismatch.first - piece.begin()));
        break;
      }
    }
  }
}

}  // namespace
}  // namespace dravel
