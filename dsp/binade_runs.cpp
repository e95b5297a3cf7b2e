#include "dsp/binade_runs.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace dravel {

namespace {

constexpr int kMantissaBits = 23;
constexpr std::int64_t kSpacingsPerBinade = std::int64_t{1} << (kMantissaBits + 1);

// The same bits as another type (std::bit_cast, which emscripten's C++ library lacks).
template <typename To, typename From>
To same_bits(From value) {
  static_assert(sizeof(To) == sizeof(From));
  To bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Exponent of a positive normal binary32, and exact scaling by a power of two: read from
// and built in the bits, so that the tool needs no shared maths library at start.
int exponent_of(float value) { return static_cast<int>(same_bits<std::uint32_t>(value) >> kMantissaBits) - 127; }
double scaled(double value, int exponent) {
  return value * same_bits<double>(static_cast<std::uint64_t>(1023 + exponent) << 52);
}

}  // namespace

bool in_one_binade(float pos, float next) { return pos > 0.0F && exponent_of(pos) == exponent_of(next); }

Run binade_run_after(float pos, float step) {
  const float next = pos + step;
  const int fractionBits = kMantissaBits - exponent_of(pos);
  const auto m0 = static_cast<std::int64_t>(scaled(next, fractionBits));
  // Truncation is floor here: the step is not negative.
  const auto stepFloor = static_cast<std::int64_t>(scaled(step, fractionBits));
  // A step from m stays on this binade's grid while m + step < 2^24 spacings.
  const std::int64_t lastSteppable = kSpacingsPerBinade - 1 - stepFloor;
  Run run{m0, 0, fractionBits, std::numeric_limits<std::int64_t>::max()};
  if (m0 > lastSteppable) {
    run.count = 1;
    return run;
  }
  run.k = static_cast<std::int64_t>(scaled(static_cast<double>(next + step) - next, fractionBits));
  if (run.k > 0) run.count = (lastSteppable - m0) / run.k + 2;
  return run;
}

float position_in(const Run& run, std::int64_t t) {
  return static_cast<float>(scaled(static_cast<double>(run.m0 + t * run.k), -run.fractionBits));
}

float position_after(float step, std::int64_t additions) {
  float pos = 0.0F;
  while (additions > 0) {
    const float next = pos + step;
    if (next == pos) return pos;  // stopped: every further addition gives the same
    if (!in_one_binade(pos, next)) {
      pos = next;
      --additions;
      continue;
    }
    const Run run = binade_run_after(pos, step);
    const std::int64_t taken = std::min(run.count, additions);
    pos = position_in(run, taken - 1);
    additions -= taken;
  }
  return pos;
}

}  // namespace dravel
