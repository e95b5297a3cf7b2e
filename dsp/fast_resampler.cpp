#include "dsp/fast_resampler.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dravel {

// Why this gives the reference's bytes: between two powers of two a binary32 position is
// a whole number m of spacings 2^-F, and once one addition of `step` has been rounded
// there, every further addition adds the same whole number k of spacings (a tie rounds
// to the same even side each time), so a run of positions is m0 + t * k. From position
// 256 on, F <= 15, so frac * upper has at most 24 significant bits and every product and
// sum of the interpolation is exact: the sample is trunc(lower + f * (upper - lower) / 2^F)
// in integers. The first positions and every crossing of a power of two go through the
// reference arithmetic.

namespace {

constexpr float kRunsFrom = 256.0F;
constexpr int kMantissaBits = 23;
constexpr std::int64_t kSpacingsPerBinade = std::int64_t{1} << (kMantissaBits + 1);
// Outputs per block, and the most frames per output for which a block's mono window pays.
constexpr std::int64_t kBlock = 512;
constexpr std::int64_t kMaxWindowStride = 16;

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

// Positions (m0 + t * k) * 2^-fractionBits for t in [0, count); a negative fractionBits
// means whole frames spaced more than 1 apart.
struct Run {
  std::int64_t m0;
  std::int64_t k;
  int fractionBits;
  std::int64_t count;
};

std::int8_t interpolate(std::int32_t lower, std::int32_t upper, std::int32_t f, int fraction_bits) {
  const std::int32_t mask = (std::int32_t{1} << fraction_bits) - 1;
  const std::int32_t scaled = (lower << fraction_bits) + f * (upper - lower);
  const std::int32_t truncated = (scaled + ((scaled >> 31) & mask)) >> fraction_bits;
  return static_cast<std::int8_t>(truncated / kQuantisationDivisor);
}

template <typename Layout>
void emit_run_direct(const std::uint8_t* data, const Run& run, std::int8_t* out) {
  if (run.fractionBits < 0) {
    for (std::int64_t t = 0; t < run.count; ++t) {
      const std::int64_t index = (run.m0 + t * run.k) << -run.fractionBits;
      out[t] = static_cast<std::int8_t>(Layout::mono(data, index) / kQuantisationDivisor);
    }
    return;
  }
  const std::int64_t mask = (std::int64_t{1} << run.fractionBits) - 1;
  for (std::int64_t t = 0; t < run.count; ++t) {
    const std::int64_t m = run.m0 + t * run.k;
    const std::int64_t index = m >> run.fractionBits;
    out[t] = interpolate(Layout::mono(data, index), Layout::mono(data, index + 1), static_cast<std::int32_t>(m & mask),
                         run.fractionBits);
  }
}

// Samples of a run whose frames, from `base` on, are in `window` as mono values.
void interpolate_from_window(const std::int8_t* window, std::int64_t base, const Run& run, std::int8_t* out) {
  const std::int64_t mask = (std::int64_t{1} << run.fractionBits) - 1;
  std::int64_t t = 0;
#if defined(__SSE2__)
  // Eight samples at a time in 16-bit lanes: with g = f * (upper - lower),
  // q = floor(g / 2^F) comes from the high half of (f << (15 - F)) * 2 * (upper - lower)
  // and the low half tells whether the division was exact; truncation toward zero is
  // then floor, plus one where the sum is negative and inexact.
  const __m128i zero = _mm_setzero_si128();
  const __m128i lane_mask = _mm_set1_epi32(static_cast<std::int32_t>(mask));
  const __m128i to_q15 = _mm_cvtsi32_si128(15 - run.fractionBits);
  const auto k32 = static_cast<std::int32_t>(run.k);
  const auto m32 = static_cast<std::int32_t>(run.m0);
  __m128i m_low = _mm_setr_epi32(m32, m32 + k32, m32 + 2 * k32, m32 + 3 * k32);
  __m128i m_high = _mm_add_epi32(m_low, _mm_set1_epi32(4 * k32));
  const __m128i advance = _mm_set1_epi32(8 * k32);
  for (; t + 8 <= run.count; t += 8) {
    std::array<std::uint16_t, 8> pairs{};
    for (int lane = 0; lane < 8; ++lane) {
      const std::int64_t index = ((run.m0 + (t + lane) * run.k) >> run.fractionBits) - base;
      std::memcpy(&pairs[static_cast<std::size_t>(lane)], window + index, 2);
    }
    const __m128i pair = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs.data()));
    const __m128i lower = _mm_srai_epi16(_mm_slli_epi16(pair, 8), 8);
    const __m128i upper = _mm_srai_epi16(pair, 8);
    const __m128i f =
        _mm_sll_epi16(_mm_packs_epi32(_mm_and_si128(m_low, lane_mask), _mm_and_si128(m_high, lane_mask)), to_q15);
    const __m128i twice_difference = _mm_slli_epi16(_mm_sub_epi16(upper, lower), 1);
    const __m128i floor_sum = _mm_add_epi16(lower, _mm_mulhi_epi16(f, twice_difference));
    const __m128i exact = _mm_cmpeq_epi16(_mm_mullo_epi16(f, twice_difference), zero);
    const __m128i truncated = _mm_sub_epi16(floor_sum, _mm_andnot_si128(exact, _mm_srai_epi16(floor_sum, 15)));
    const __m128i bias = _mm_srli_epi16(_mm_srai_epi16(truncated, 15), 14);
    const __m128i quantised = _mm_srai_epi16(_mm_add_epi16(truncated, bias), 2);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + t), _mm_packs_epi16(quantised, quantised));
    m_low = _mm_add_epi32(m_low, advance);
    m_high = _mm_add_epi32(m_high, advance);
  }
#endif
  for (; t < run.count; ++t) {
    const std::int64_t m = run.m0 + t * run.k;
    const std::int64_t index = (m >> run.fractionBits) - base;
    out[t] = interpolate(window[index], window[index + 1], static_cast<std::int32_t>(m & mask), run.fractionBits);
  }
}

// Block by block: the mono values of the frames a block spans, then its samples from them.
template <typename Layout>
void emit_run_windowed(const std::uint8_t* data, const Run& run, std::int8_t* out) {
  std::array<std::int8_t, kBlock * kMaxWindowStride + 2> window{};
  for (std::int64_t done = 0; done < run.count; done += kBlock) {
    const Run block{run.m0 + done * run.k, run.k, run.fractionBits, std::min(kBlock, run.count - done)};
    const std::int64_t first = block.m0 >> run.fractionBits;
    const std::int64_t last = ((block.m0 + (block.count - 1) * run.k) >> run.fractionBits) + 1;
    for (std::int64_t frame = first; frame <= last; ++frame) {
      window[static_cast<std::size_t>(frame - first)] = static_cast<std::int8_t>(Layout::mono(data, frame));
    }
    interpolate_from_window(window.data(), first, block, out + done);
  }
}

template <typename Layout>
void emit_run(const std::uint8_t* data, const Run& run, std::int8_t* out) {
  if (run.k == 0) {
    std::int8_t sample = 0;
    emit_run_direct<Layout>(data, {run.m0, 0, run.fractionBits, 1}, &sample);
    std::fill(out, out + run.count, sample);
  } else if (run.fractionBits >= 0 && run.k <= (kMaxWindowStride << run.fractionBits)) {
    emit_run_windowed<Layout>(data, run, out);
  } else {
    emit_run_direct<Layout>(data, run, out);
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
    if (pos >= kRunsFrom && static_cast<std::int64_t>(pos) >= last) {
      // Both neighbours are the last frame and the interpolation is exact: a constant tail.
      std::fill(out.begin() + j, out.end(), static_cast<std::int8_t>(Layout::mono(data, last) / kQuantisationDivisor));
      return;
    }
    out[static_cast<std::size_t>(j++)] = sample_at(image, format, pos);
    const float next = pos + step;
    if (pos < kRunsFrom || j == length) {
      pos = next;
      continue;
    }
    const int exponent = std::ilogb(pos);
    if (next >= std::ldexp(1.0F, exponent + 1) || static_cast<std::int64_t>(next) >= last) {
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
    Run run{m0, 0, fraction_bits, length - j};
    if (m0 <= last_steppable) {
      run.k = static_cast<std::int64_t>(std::ldexp(static_cast<double>(next + step) - next, fraction_bits));
      if (run.k > 0) {
        run.count = std::min(run.count, (last_steppable - m0) / run.k + 2);
        run.count = std::min(run.count, (last_inside - m0) / run.k + 1);
      }
    } else {
      run.count = 1;
    }
    emit_run<Layout>(data, run, out.data() + j);
    j += run.count;
    pos = static_cast<float>(std::ldexp(static_cast<double>(m0 + (run.count - 1) * run.k), -fraction_bits)) + step;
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
