// The position found from its runs is the one the repeated binary32 additions reach.
#include "dsp/binade_runs.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dsp/resampler.hpp"
#include "tests/conversion_cases.hpp"

namespace dravel {
namespace {

using testing::turning_points;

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

}  // namespace
}  // namespace dravel
