#pragma once

#include <cstdint>

namespace dravel {

// Why runs exist: between two powers of two a binary32 position is a whole number m of
// spacings 2^-F, and once one addition of `step` has been rounded there, every further
// addition adds the same whole number k of spacings (a tie rounds to the same even side
// each time), so a run of positions is m0 + t * k.

// Positions (m0 + t * k) * 2^-fractionBits for t in [0, count); a negative fractionBits
// means spacings of more than one frame.
struct Run {
  std::int64_t m0;
  std::int64_t k;
  int fractionBits;
  std::int64_t count;
};

// Whether `pos` is positive and `next` lies in its binade.
bool in_one_binade(float pos, float next);

// The positions from `pos + step` on while every addition of `step` adds the same whole
// number of spacings; `pos` must be positive and `pos + step` in the same binade, so that
// the first of them is already a rounding on this binade's grid. The run stops at the last
// position reached from inside the binade; it is endless once the position has stopped.
Run binade_run_after(float pos, float step);

// Position t of `run`, as the binary32 the repeated additions reach.
float position_in(const Run& run, std::int64_t t);

// The binary32 position after `additions` repeated binary32 additions of `step` to 0,
// found from the runs those additions form rather than by making each of them.
float position_after(float step, std::int64_t additions);

}  // namespace dravel
