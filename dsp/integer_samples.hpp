#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "dsp/kernel.hpp"
#include "dsp/resampler.hpp"

namespace dravel {

// The conversion in integers, as the fast path computes it wherever it gives the plain
// loop's bytes: from position 256 on the spacing 2^-F of binary32 positions has F <= 15, so
// frac * upper has at most 24 significant bits and every product and sum of the
// interpolation is exact, and the sample is trunc(lower + f * (upper - lower) / 2^F) / 4.

// Where the fast path starts computing runs of positions in integers.
inline constexpr float kRunsFrom = 256.0F;

// The right shift that leaves only a value's sign: 31 for a 32-bit integer, 15 for a vector
// of 16-bit lanes.
template <typename Sum>
constexpr int sign_shift_of() {
  if constexpr (std::is_integral_v<Sum>) {
    return std::numeric_limits<Sum>::digits;
  } else {
    return std::numeric_limits<std::remove_cvref_t<decltype(std::declval<Sum>()[0])>>::digits;
  }
}

// A sum of two channels divided by two, truncated toward zero as the plain loop's division
// is: the arithmetic shift rounds down, so a negative sum gains one first. One form for a
// plain integer and for the vectors of every instruction set (GCC and clang vector types,
// whose operators act on each lane). Always inlined, so that it takes the instruction set of
// the loop it is in, and changed in place, so that no vector wider than the baseline's
// registers is passed by value to a function compiled without its instruction set.
template <typename Sum>
[[gnu::always_inline]] constexpr void halve_toward_zero(Sum& sum) {
  sum = (sum - (sum >> sign_shift_of<Sum>())) >> 1;
}

// The mono value of frame k of each sample layout, as fetch_frame gives it.
struct Layout8Mono {
  static std::int32_t mono(const std::uint8_t* data, std::int64_t k) { return data[k] - 128; }
};
struct Layout8Stereo {
  static std::int32_t mono(const std::uint8_t* data, std::int64_t k) {
    std::int32_t sum = data[2 * k] + data[2 * k + 1] - 256;
    halve_toward_zero(sum);
    return sum;
  }
};
struct Layout16Mono {
  // The high byte of the little-endian sample.
  static std::int32_t mono(const std::uint8_t* data, std::int64_t k) {
    return static_cast<std::int8_t>(data[2 * k + 1]);
  }
};
struct Layout16Stereo {
  static std::int32_t mono(const std::uint8_t* data, std::int64_t k) {
    std::int32_t sum = static_cast<std::int8_t>(data[4 * k + 1]) + static_cast<std::int8_t>(data[4 * k + 3]);
    halve_toward_zero(sum);
    return sum;
  }
};

// Each layout's mono loop in a kernel.
template <typename Layout>
inline constexpr MonoLoop Kernel::*kMonoLoop = nullptr;
template <>
inline constexpr MonoLoop Kernel::*kMonoLoop<Layout8Mono> = &Kernel::mono8Mono;
template <>
inline constexpr MonoLoop Kernel::*kMonoLoop<Layout8Stereo> = &Kernel::mono8Stereo;
template <>
inline constexpr MonoLoop Kernel::*kMonoLoop<Layout16Mono> = &Kernel::mono16Mono;
template <>
inline constexpr MonoLoop Kernel::*kMonoLoop<Layout16Stereo> = &Kernel::mono16Stereo;

// The sample between mono values `lower` and `upper` at fraction f / 2^fractionBits.
inline std::int8_t interpolated(std::int32_t lower, std::int32_t upper, std::int32_t f, int fractionBits) {
  const std::int32_t mask = (std::int32_t{1} << fractionBits) - 1;
  const std::int32_t scaled = (lower << fractionBits) + f * (upper - lower);
  const std::int32_t truncated = (scaled + ((scaled >> 31) & mask)) >> fractionBits;
  return static_cast<std::int8_t>(truncated / kQuantisationDivisor);
}

}  // namespace dravel
