// The fast path on every kernel this build holds gives the plain loop's bytes, for the
// whole stream and for a piece of it starting anywhere.
#include "dsp/fast_resampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/conversion_cases.hpp"

namespace dravel {

// Test names and messages show a kernel by its name (GoogleTest's name for this function).
// NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const Kernel* kernel, std::ostream* out) { *out << kernel->name; }

namespace {

using testing::decoded;
using testing::DecodedWav;
using testing::expect_same;
using testing::Layout;
using testing::noise;
using testing::reference_of;
using testing::turning_points;

// Each test runs once with each kernel; one that this processor cannot run is skipped
// with the reason.
class EachKernel : public ::testing::TestWithParam<const Kernel*> {
 protected:
  void SetUp() override {
    if (!kernel().runsHere()) GTEST_SKIP() << "this processor has no " << kernel().name << " instructions";
  }
  const Kernel& kernel() const { return *GetParam(); }

  // The fast path on this kernel over the whole stream, against the plain loop.
  void expect_same_bytes(const DecodedWav& wav) const {
    const std::vector<std::int8_t> reference = reference_of(wav);
    std::vector<std::int8_t> fast(reference.size(), 99);
    resample_to_stream_fast(wav.image, wav.format, fast, kernel());
    expect_same(reference, fast, kernel().name);
  }
};
class FastResampler : public EachKernel {};
class ResampleRangeFast : public EachKernel {};
const auto kKernelName = [](const ::testing::TestParamInfo<const Kernel*>& info) { return info.param->name; };
INSTANTIATE_TEST_SUITE_P(EveryKernel, FastResampler, ::testing::ValuesIn(kernels_built()), kKernelName);
INSTANTIATE_TEST_SUITE_P(EveryKernel, ResampleRangeFast, ::testing::ValuesIn(kernels_built()), kKernelName);

TEST(ChosenKernel, IsTheWidestThisProcessorRuns) {
  const auto built = kernels_built();
  const auto widest = std::find_if(built.begin(), built.end(), [](const Kernel* kernel) { return kernel->runsHere(); });
  ASSERT_NE(widest, built.end());
  EXPECT_EQ(&chosen_kernel(), *widest);
  EXPECT_TRUE(baseline_kernel().runsHere());
  EXPECT_EQ(built.back(), &kScalarKernel);
}

TEST_P(FastResampler, MatchesTheReferenceForEveryFormatRateAndShortLength) {
  testing::for_each_short_input([this](const DecodedWav& wav) { expect_same_bytes(wav); });
}

TEST_P(FastResampler, MatchesTheReferenceWhereThePositionMovesByWholeSpacingsAndWhereItStops) {
  testing::for_each_long_input([this](const DecodedWav& wav) { expect_same_bytes(wav); });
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
    const std::vector<std::int8_t> reference = reference_of(wav);
    const auto length = static_cast<std::int64_t>(reference.size());
    const std::vector<std::int64_t> starts = turning_points(step_for(wav.format.sampleRate), length, c.frames);
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const std::int64_t first = starts[i];
      const std::int64_t end = std::min(length, (i + 3 < starts.size() ? starts[i + 3] : length) + 1000);
      std::vector<std::int8_t> piece(static_cast<std::size_t>(end - first), 99);
      resample_range_fast(wav.image, wav.format, first, piece, kernel());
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
