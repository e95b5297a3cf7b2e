#include "dsp/fast_resampler.hpp"

#include <algorithm>
#include <cmath>

namespace dravel {

// Why this gives the reference's bytes: between two powers of two a binary32 position is
// a whole number m of spacings 2^-F, and once one addition of `step` has been rounded
// there, every further addition adds the same whole number of spacings (the only tie
// goes to the same even side each time), so a run of positions is m0 + t * k. From
// position 64 on, F <= 17, so frac * upper has at most 24 significant bits and every
// product and sum of the interpolation is exact: it equals the integer
// lower * 2^F + f * (upper - lower), truncated by the shift. Crossings between powers of
// two and the first positions go through the reference arithmetic.

namespace {

constexpr float kExactFrom = 64.0F;
constexpr int kMantissaBits = 23;
constexpr std::int64_t kSpacingsPerBinade = std::int64_t{1} << (kMantissaBits + 1);

struct Layout8Mono {
  static std::int32_t mono(const std::uint8_t* data, std::int64_t k) { return data[k] - 128; }
};
struct Layout8Stereo {
  static std::int32_t mono(const std::uint8_t* data, std::int64_t k) {
    return (data[2 * k] + data[2 * k + 1] - 256) / 2;
  }
};
struct Layout16Mono {
  static std::int32_t mono(const std::uint8_t* data, std::int64_t k) {
    return static_cast<std::int8_t>(data[2 * k + 1]);
  }
};
struct Layout16Stereo {
  static std::int32_t mono(const std::uint8_t* data, std::int64_t k) {
    return (static_cast<std::int8_t>(data[4 * k + 1]) + static_cast<std::int8_t>(data[4 * k + 3])) / 2;
  }
};

// Positions m0 + t * k spacings, t in [0, count), with `fraction_bits` bits below the point.
template <typename Layout>
void emit_fractional_run(const std::uint8_t* data, std::int64_t m0, std::int64_t k, int fraction_bits, std::int8_t* out,
                         std::int64_t count) {
  const std::int32_t mask = (std::int32_t{1} << fraction_bits) - 1;
  for (std::int64_t t = 0; t < count; ++t) {
    const std::int64_t m = m0 + t * k;
    const std::int64_t index = m >> fraction_bits;
    const auto f = static_cast<std::int32_t>(m & mask);
    const std::int32_t lower = Layout::mono(data, index);
    const std::int32_t upper = Layout::mono(data, index + 1);
    const std::int32_t scaled = (lower << fraction_bits) + f * (upper - lower);
    const std::int32_t truncated = (scaled + ((scaled >> 31) & mask)) >> fraction_bits;
    out[t] = static_cast<std::int8_t>(truncated / kQuantisationDivisor);
  }
}

// Positions (m0 + t * k) * 2^shift: whole frames, no interpolation.
template <typename Layout>
void emit_whole_run(const std::uint8_t* data, std::int64_t m0, std::int64_t k, int shift, std::int8_t* out,
                    std::int64_t count) {
  for (std::int64_t t = 0; t < count; ++t) {
    out[t] = static_cast<std::int8_t>(Layout::mono(data, (m0 + t * k) << shift) / kQuantisationDivisor);
  }
}

template <typename Layout>
void resample_with(ImageView image, const PcmFormat& format, StreamView out) {
  const std::uint8_t* data = image.data() + format.dataOffset;
  const std::int64_t last = format.frameCount - 1;
  const float step = step_for(format.sampleRate);
  const auto length = static_cast<std::int64_t>(out.size());
  float pos = 0.0F;
  std::int64_t j = 0;
  while (j < length) {
    if (pos >= kExactFrom && static_cast<std::int64_t>(pos) >= last) {
      // Both neighbours are the last frame and the interpolation is exact: a constant tail.
      std::fill(out.begin() + j, out.end(), static_cast<std::int8_t>(Layout::mono(data, last) / kQuantisationDivisor));
      return;
    }
    out[static_cast<std::size_t>(j++)] = sample_at(image, format, pos);
    const float next = pos + step;
    if (pos < kExactFrom || j == length) {
      pos = next;
      continue;
    }
    const int exponent = std::ilogb(pos);
    const double limit = std::ldexp(1.0, exponent + 1);
    if (next >= limit || static_cast<std::int64_t>(next) >= last) {
      pos = next;
      continue;
    }
    // `next` came from a step rounded in this binade, so from it on the stride is fixed.
    const int fraction_bits = kMantissaBits - exponent;
    const auto m0 = static_cast<std::int64_t>(std::ldexp(static_cast<double>(next), fraction_bits));
    const auto step_floor = static_cast<std::int64_t>(std::floor(std::ldexp(static_cast<double>(step), fraction_bits)));
    // A step from m stays on this binade's grid while m + step < 2^24 spacings.
    const std::int64_t last_steppable = kSpacingsPerBinade - 1 - step_floor;
    // Both neighbours must be real frames: position < last.
    const auto last_inside =
        static_cast<std::int64_t>(std::ceil(std::ldexp(static_cast<double>(last), fraction_bits))) - 1;
    std::int64_t count = length - j;
    std::int64_t k = 0;
    if (m0 <= last_steppable) {
      k = static_cast<std::int64_t>(std::ldexp(static_cast<double>(next + step) - next, fraction_bits));
      if (k > 0) {
        count = std::min(count, (last_steppable - m0) / k + 2);
        count = std::min(count, (last_inside - m0) / k + 1);
      }
    } else {
      count = 1;
    }
    if (fraction_bits >= 0) {
      emit_fractional_run<Layout>(data, m0, k, fraction_bits, out.data() + j, count);
    } else {
      emit_whole_run<Layout>(data, m0, k, -fraction_bits, out.data() + j, count);
    }
    j += count;
    pos = static_cast<float>(std::ldexp(static_cast<double>(m0 + (count - 1) * k), -fraction_bits)) + step;
  }
}

}  // namespace

void resample_to_stream_fast(ImageView image, const PcmFormat& format, StreamView out) {
  if (format.frameCount < 1) {
    std::fill(out.begin(), out.end(), std::int8_t{0});
    return;
  }
  const bool stereo = format.channels == 2;
  if (format.bitsPerSample == 8) {
    stereo ? resample_with<Layout8Stereo>(image, format, out) : resample_with<Layout8Mono>(image, format, out);
  } else {
    stereo ? resample_with<Layout16Stereo>(image, format, out) : resample_with<Layout16Mono>(image, format, out);
  }
}

}  // namespace dravel
