#include "dsp/fast_resampler.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

// The AVX2 loops are compiled for that instruction set alone and run only where the
// processor reports it, so the program itself still runs on every x86-64. Not on Windows:
// mingw-w64's g++ cannot align the stack for 32-byte values it spills there (GCC bug
// 54412), so one more register spilled in an edit could crash the program.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(_WIN32)
#define DRAVEL_AVX2_LOOPS 1
#define DRAVEL_AVX2 __attribute__((target("avx2")))
#include <immintrin.h>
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

#if defined(__ARM_NEON)
// A sum of two channels divided by two, truncated toward zero as the scalar division is.
int16x8_t halved(int16x8_t sum) {
  return vshrq_n_s16(vaddq_s16(sum, vreinterpretq_s16_u16(vshrq_n_u16(vreinterpretq_u16_s16(sum), 15))), 1);
}
#endif

#if defined(DRAVEL_AVX2_LOOPS)
// A sum of two channels divided by two, truncated toward zero as the scalar division is.
DRAVEL_AVX2 inline __m256i halved(__m256i sum) {
  return _mm256_srai_epi16(_mm256_add_epi16(sum, _mm256_srli_epi16(sum, 15)), 1);
}
// Bytes of two vectors of 16-bit values narrowed with saturation, in the order of the values:
// the packing works on each 128-bit half, so its quarters come out as 0, 2, 1, 3.
DRAVEL_AVX2 inline __m256i narrowed_in_order(__m256i first, __m256i second) {
  return _mm256_permute4x64_epi64(_mm256_packs_epi16(first, second), 0xD8);
}
DRAVEL_AVX2 inline __m256i load32(const std::uint8_t* bytes) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}
DRAVEL_AVX2 inline void store32(std::int8_t* bytes, __m256i value) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes), value);
}

// How far ahead of the frames being read the AVX2 window loops ask for the input, in bytes:
// a few blocks' worth, so that it arrives while samples are made from the windows before,
// rather than the memory idling then and the loads of the next window waiting for it.
constexpr std::int64_t kFetchAhead = 8192;
constexpr std::int64_t kCacheLine = 64;

// Asks for `lines` cache lines of the input from kFetchAhead bytes past `offset` on; near
// the end of the input, for its last byte instead.
inline void fetch_ahead(ByteView input, std::int64_t offset, int lines) {
  const auto last = static_cast<std::int64_t>(input.size()) - 1;
  for (int line = 0; line < lines; ++line) {
    __builtin_prefetch(input.data() + std::min(offset + kFetchAhead + line * kCacheLine, last));
  }
}
#endif

// Each layout gives the mono value of one frame, and of a range of frames at once: with
// the baseline vector loops (mono_vector) and, on x86-64, with AVX2 (mono_avx2).
// The vector loops only read whole groups of frames inside the range.
struct Layout8Mono {
  static std::int32_t mono(const std::uint8_t* data, std::int64_t k) { return data[k] - 128; }
  static std::int64_t mono_vector([[maybe_unused]] const std::uint8_t* data, [[maybe_unused]] std::int64_t first,
                                  [[maybe_unused]] std::int64_t count, [[maybe_unused]] std::int8_t* window) {
    std::int64_t done = 0;
#if defined(__SSE2__)
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    for (; done + 16 <= count; done += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + first + done));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(window + done), _mm_xor_si128(bytes, flip));
    }
#elif defined(__ARM_NEON)
    const uint8x16_t flip = vdupq_n_u8(0x80);
    for (; done + 16 <= count; done += 16) {
      const uint8x16_t bytes = vld1q_u8(data + first + done);
      vst1q_s8(window + done, vreinterpretq_s8_u8(veorq_u8(bytes, flip)));
    }
#endif
    return done;
  }
#if defined(DRAVEL_AVX2_LOOPS)
  DRAVEL_AVX2 static std::int64_t mono_avx2(ByteView input, std::int64_t first, std::int64_t count,
                                            std::int8_t* window) {
    std::int64_t done = 0;
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    for (; done + 32 <= count; done += 32) {
      fetch_ahead(input, first + done, 1);
      store32(window + done, _mm256_xor_si256(load32(input.data() + first + done), flip));
    }
    return done;
  }
#endif
};
struct Layout8Stereo {
  static std::int32_t mono(const std::uint8_t* data, std::int64_t k) {
    return (data[2 * k] + data[2 * k + 1] - 256) / 2;
  }
  static std::int64_t mono_vector([[maybe_unused]] const std::uint8_t* data, [[maybe_unused]] std::int64_t first,
                                  [[maybe_unused]] std::int64_t count, [[maybe_unused]] std::int8_t* window) {
    std::int64_t done = 0;
#if defined(__SSE2__)
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    const __m128i offset = _mm_set1_epi16(256);
    for (; done + 8 <= count; done += 8) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 2 * (first + done)));
      const __m128i sum =
          _mm_sub_epi16(_mm_add_epi16(_mm_and_si128(bytes, lowBytes), _mm_srli_epi16(bytes, 8)), offset);
      const __m128i half = _mm_srai_epi16(_mm_add_epi16(sum, _mm_srli_epi16(sum, 15)), 1);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(window + done), _mm_packs_epi16(half, half));
    }
#elif defined(__ARM_NEON)
    for (; done + 16 <= count; done += 16) {
      const uint8x16x2_t channels = vld2q_u8(data + 2 * (first + done));
      const auto half_of = [](uint8x8_t left, uint8x8_t right) {
        const int16x8_t sum = vsubq_s16(vreinterpretq_s16_u16(vaddl_u8(left, right)), vdupq_n_s16(256));
        return vmovn_s16(halved(sum));
      };
      vst1q_s8(window + done, vcombine_s8(half_of(vget_low_u8(channels.val[0]), vget_low_u8(channels.val[1])),
                                          half_of(vget_high_u8(channels.val[0]), vget_high_u8(channels.val[1]))));
    }
#endif
    return done;
  }
#if defined(DRAVEL_AVX2_LOOPS)
  DRAVEL_AVX2 static __m256i halves_avx2(const std::uint8_t* frames) {
    const __m256i bytes = load32(frames);
    const __m256i sum =
        _mm256_add_epi16(_mm256_and_si256(bytes, _mm256_set1_epi16(0x00FF)), _mm256_srli_epi16(bytes, 8));
    return halved(_mm256_sub_epi16(sum, _mm256_set1_epi16(256)));
  }
  DRAVEL_AVX2 static std::int64_t mono_avx2(ByteView input, std::int64_t first, std::int64_t count,
                                            std::int8_t* window) {
    std::int64_t done = 0;
    for (; done + 32 <= count; done += 32) {
      fetch_ahead(input, 2 * (first + done), 1);
      const std::uint8_t* frames = input.data() + 2 * (first + done);
      store32(window + done, narrowed_in_order(halves_avx2(frames), halves_avx2(frames + 32)));
    }
    return done;
  }
#endif
};
struct Layout16Mono {
  static std::int32_t mono(const std::uint8_t* data, std::int64_t k) {
    return static_cast<std::int8_t>(data[2 * k + 1]);
  }
  static std::int64_t mono_vector([[maybe_unused]] const std::uint8_t* data, [[maybe_unused]] std::int64_t first,
                                  [[maybe_unused]] std::int64_t count, [[maybe_unused]] std::int8_t* window) {
    std::int64_t done = 0;
#if defined(__SSE2__)
    for (; done + 8 <= count; done += 8) {
      const __m128i samples = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 2 * (first + done)));
      const __m128i high = _mm_srai_epi16(samples, 8);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(window + done), _mm_packs_epi16(high, high));
    }
#elif defined(__ARM_NEON)
    // The high byte of each little-endian sample.
    for (; done + 16 <= count; done += 16) {
      vst1q_s8(window + done, vreinterpretq_s8_u8(vld2q_u8(data + 2 * (first + done)).val[1]));
    }
#endif
    return done;
  }
#if defined(DRAVEL_AVX2_LOOPS)
  DRAVEL_AVX2 static std::int64_t mono_avx2(ByteView input, std::int64_t first, std::int64_t count,
                                            std::int8_t* window) {
    std::int64_t done = 0;
    for (; done + 32 <= count; done += 32) {
      fetch_ahead(input, 2 * (first + done), 1);
      const std::uint8_t* frames = input.data() + 2 * (first + done);
      store32(window + done,
              narrowed_in_order(_mm256_srai_epi16(load32(frames), 8), _mm256_srai_epi16(load32(frames + 32), 8)));
    }
    return done;
  }
#endif
};
struct Layout16Stereo {
  static std::int32_t mono(const std::uint8_t* data, std::int64_t k) {
    return (static_cast<std::int8_t>(data[4 * k + 1]) + static_cast<std::int8_t>(data[4 * k + 3])) / 2;
  }
  static std::int64_t mono_vector([[maybe_unused]] const std::uint8_t* data, [[maybe_unused]] std::int64_t first,
                                  [[maybe_unused]] std::int64_t count, [[maybe_unused]] std::int8_t* window) {
    std::int64_t done = 0;
#if defined(__SSE2__)
    const __m128i ones = _mm_set1_epi16(1);
    // Sums of the two high bytes of four frames, as 32-bit values.
    const auto sumsOf = [&](const std::uint8_t* frames) {
      return _mm_madd_epi16(_mm_srai_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(frames)), 8), ones);
    };
    const auto halvesOf = [sumsOf](const std::uint8_t* frames) {
      const __m128i sum = _mm_packs_epi32(sumsOf(frames), sumsOf(frames + 16));
      return _mm_srai_epi16(_mm_add_epi16(sum, _mm_srli_epi16(sum, 15)), 1);
    };
    for (; done + 16 <= count; done += 16) {
      const std::uint8_t* frames = data + 4 * (first + done);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(window + done),
                       _mm_packs_epi16(halvesOf(frames), halvesOf(frames + 32)));
    }
#elif defined(__ARM_NEON)
    for (; done + 16 <= count; done += 16) {
      // Bytes 1 and 3 of each frame are the high bytes of the left and right samples.
      const uint8x16x4_t bytes = vld4q_u8(data + 4 * (first + done));
      const int8x16_t left = vreinterpretq_s8_u8(bytes.val[1]);
      const int8x16_t right = vreinterpretq_s8_u8(bytes.val[3]);
      vst1q_s8(window + done, vcombine_s8(vmovn_s16(halved(vaddl_s8(vget_low_s8(left), vget_low_s8(right)))),
                                          vmovn_s16(halved(vaddl_s8(vget_high_s8(left), vget_high_s8(right))))));
    }
#endif
    return done;
  }
#if defined(DRAVEL_AVX2_LOOPS)
  // Halved sums of the two high bytes of 16 frames, as 16-bit values in the order of
  // the packing: frames 0-3, 8-11 in the low 128 bits, 4-7, 12-15 in the high.
  DRAVEL_AVX2 static __m256i halves_avx2(const std::uint8_t* frames) {
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i first = _mm256_madd_epi16(_mm256_srai_epi16(load32(frames), 8), ones);
    const __m256i second = _mm256_madd_epi16(_mm256_srai_epi16(load32(frames + 32), 8), ones);
    return halved(_mm256_packs_epi32(first, second));
  }
  DRAVEL_AVX2 static std::int64_t mono_avx2(ByteView input, std::int64_t first, std::int64_t count,
                                            std::int8_t* window) {
    std::int64_t done = 0;
    // The two packings leave groups of four frames in the order 0, 2, 4, 6, 1, 3, 5, 7.
    const __m256i inOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (; done + 32 <= count; done += 32) {
      fetch_ahead(input, 4 * (first + done), 2);
      const std::uint8_t* frames = input.data() + 4 * (first + done);
      const __m256i packed = _mm256_packs_epi16(halves_avx2(frames), halves_avx2(frames + 64));
      store32(window + done, _mm256_permutevar8x32_epi32(packed, inOrder));
    }
    return done;
  }
#endif
};

// Positions (m0 + t * k) * 2^-fractionBits for t in [0, count); a negative fractionBits
// means spacings of more than one frame.
struct Run {
  std::int64_t m0;
  std::int64_t k;
  int fractionBits;
  std::int64_t count;
};

// Exponent of a positive normal binary32, and exact scaling by a power of two: read from
// and built in the bits, so that the tool needs no shared maths library at start.
int exponent_of(float value) { return static_cast<int>(std::bit_cast<std::uint32_t>(value) >> kMantissaBits) - 127; }
double scaled(double value, int exponent) {
  return value * std::bit_cast<double>(static_cast<std::uint64_t>(1023 + exponent) << 52);
}

std::int8_t interpolate(std::int32_t lower, std::int32_t upper, std::int32_t f, int fractionBits) {
  const std::int32_t mask = (std::int32_t{1} << fractionBits) - 1;
  const std::int32_t scaled = (lower << fractionBits) + f * (upper - lower);
  const std::int32_t truncated = (scaled + ((scaled >> 31) & mask)) >> fractionBits;
  return static_cast<std::int8_t>(truncated / kQuantisationDivisor);
}

template <typename Layout>
void emit_run_direct(const std::uint8_t* data, const Run& run, std::int8_t* out) {
  const std::int64_t mask = (std::int64_t{1} << run.fractionBits) - 1;
  for (std::int64_t t = 0; t < run.count; ++t) {
    const std::int64_t m = run.m0 + t * run.k;
    const std::int64_t index = m >> run.fractionBits;
    out[t] = interpolate(Layout::mono(data, index), Layout::mono(data, index + 1), static_cast<std::int32_t>(m & mask),
                         run.fractionBits);
  }
}

// Samples t .. count - 1 of a run whose frames, from `base` on, are in `window` as mono values.
void interpolate_rest_from_window(const std::int8_t* window, std::int64_t base, const Run& run, std::int64_t t,
                                  std::int8_t* out) {
  const std::int64_t mask = (std::int64_t{1} << run.fractionBits) - 1;
  for (; t < run.count; ++t) {
    const std::int64_t position = run.m0 + t * run.k;
    const std::int64_t index = (position >> run.fractionBits) - base;
    out[t] =
        interpolate(window[index], window[index + 1], static_cast<std::int32_t>(position & mask), run.fractionBits);
  }
}

// Samples of a run whose frames, from `base` on, are in `window` as mono values.
void interpolate_from_window(const std::int8_t* window, std::int64_t base, const Run& run, std::int8_t* out) {
  [[maybe_unused]] const std::int64_t mask = (std::int64_t{1} << run.fractionBits) - 1;
  std::int64_t t = 0;
#if defined(__SSE2__)
  // Eight samples at a time in 16-bit lanes: with g = f * (upper - lower),
  // q = floor(g / 2^F) comes from the high half of (f << (15 - F)) * 2 * (upper - lower)
  // and the low half tells whether the division was exact; truncation toward zero is
  // then floor, plus one where the sum is negative and inexact.
  const __m128i zero = _mm_setzero_si128();
  const __m128i laneMask = _mm_set1_epi32(static_cast<std::int32_t>(mask));
  const __m128i toQ15 = _mm_cvtsi32_si128(15 - run.fractionBits);
  // Positions counted from the window's first frame; this keeps every value in 32 bits
  // and leaves the fractions as they were.
  std::int64_t m = run.m0 - (base << run.fractionBits);
  const auto k32 = static_cast<std::int32_t>(run.k);
  const auto m32 = static_cast<std::int32_t>(m);
  __m128i mLow = _mm_setr_epi32(m32, m32 + k32, m32 + 2 * k32, m32 + 3 * k32);
  __m128i mHigh = _mm_add_epi32(mLow, _mm_set1_epi32(4 * k32));
  const __m128i advance = _mm_set1_epi32(8 * k32);
  // Frames i and i + 1 side by side, as one 16-bit value.
  const auto nextPair = [&] {
    std::uint16_t pair = 0;
    std::memcpy(&pair, window + (m >> run.fractionBits), 2);
    m += run.k;
    return static_cast<int>(pair);
  };
  for (; t + 8 <= run.count; t += 8) {
    __m128i pair = _mm_cvtsi32_si128(nextPair());
    pair = _mm_insert_epi16(pair, nextPair(), 1);
    pair = _mm_insert_epi16(pair, nextPair(), 2);
    pair = _mm_insert_epi16(pair, nextPair(), 3);
    pair = _mm_insert_epi16(pair, nextPair(), 4);
    pair = _mm_insert_epi16(pair, nextPair(), 5);
    pair = _mm_insert_epi16(pair, nextPair(), 6);
    pair = _mm_insert_epi16(pair, nextPair(), 7);
    const __m128i lower = _mm_srai_epi16(_mm_slli_epi16(pair, 8), 8);
    const __m128i upper = _mm_srai_epi16(pair, 8);
    const __m128i f =
        _mm_sll_epi16(_mm_packs_epi32(_mm_and_si128(mLow, laneMask), _mm_and_si128(mHigh, laneMask)), toQ15);
    const __m128i twiceDifference = _mm_slli_epi16(_mm_sub_epi16(upper, lower), 1);
    const __m128i floorSum = _mm_add_epi16(lower, _mm_mulhi_epi16(f, twiceDifference));
    const __m128i exact = _mm_cmpeq_epi16(_mm_mullo_epi16(f, twiceDifference), zero);
    const __m128i truncated = _mm_sub_epi16(floorSum, _mm_andnot_si128(exact, _mm_srai_epi16(floorSum, 15)));
    const __m128i bias = _mm_srli_epi16(_mm_srai_epi16(truncated, 15), 14);
    const __m128i quantised = _mm_srai_epi16(_mm_add_epi16(truncated, bias), 2);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + t), _mm_packs_epi16(quantised, quantised));
    mLow = _mm_add_epi32(mLow, advance);
    mHigh = _mm_add_epi32(mHigh, advance);
  }
#elif defined(__ARM_NEON)
  // Eight samples at a time in 32-bit lanes, with the integer steps of interpolate(): its
  // values stay below 2^24 in magnitude, and positions counted from the window's first
  // frame below 2^28 (a window spans at most 2^13 frames of at most 2^15 spacings).
  const int32x4_t lane_mask = vdupq_n_s32(static_cast<std::int32_t>(mask));
  const int32x4_t up = vdupq_n_s32(run.fractionBits);
  const int32x4_t down = vdupq_n_s32(-run.fractionBits);
  std::int64_t m = run.m0 - (base << run.fractionBits);
  const auto k32 = static_cast<std::int32_t>(run.k);
  const auto m32 = static_cast<std::int32_t>(m);
  const std::int32_t first_four[4] = {m32, m32 + k32, m32 + 2 * k32, m32 + 3 * k32};
  int32x4_t m_low = vld1q_s32(first_four);
  int32x4_t m_high = vaddq_s32(m_low, vdupq_n_s32(4 * k32));
  const int32x4_t advance = vdupq_n_s32(8 * k32);
  // The rounding toward zero of a value shifted right by `shift` bits, or divided by 2^shift.
  const auto truncated = [](int32x4_t value, int32x4_t low_bits, int32x4_t shift) {
    return vshlq_s32(vaddq_s32(value, vandq_s32(vshrq_n_s32(value, 31), low_bits)), shift);
  };
  const int32x4_t quantisation_bits = vdupq_n_s32(kQuantisationDivisor - 1);
  const int32x4_t quantisation_shift = vdupq_n_s32(-std::countr_zero(static_cast<unsigned>(kQuantisationDivisor)));
  const auto lanes = [&](int16x4_t lower, int16x4_t upper, int32x4_t positions) {
    const int32x4_t low = vmovl_s16(lower);
    const int32x4_t scaled = vmlaq_s32(vshlq_s32(low, up), vandq_s32(positions, lane_mask), vsubl_s16(upper, lower));
    return vmovn_s32(truncated(truncated(scaled, lane_mask, down), quantisation_bits, quantisation_shift));
  };
  for (; t + 8 <= run.count; t += 8) {
    // Frames i and i + 1 side by side, as one little-endian 16-bit value.
    std::uint16_t pairs[8];
    for (std::uint16_t& pair : pairs) {
      std::memcpy(&pair, window + (m >> run.fractionBits), 2);
      m += run.k;
    }
    const int16x8_t pair = vreinterpretq_s16_u16(vld1q_u16(pairs));
    const int16x8_t lower = vshrq_n_s16(vshlq_n_s16(pair, 8), 8);
    const int16x8_t upper = vshrq_n_s16(pair, 8);
    const int16x8_t quantised = vcombine_s16(lanes(vget_low_s16(lower), vget_low_s16(upper), m_low),
                                             lanes(vget_high_s16(lower), vget_high_s16(upper), m_high));
    vst1_s8(out + t, vmovn_s16(quantised));
    m_low = vaddq_s32(m_low, advance);
    m_high = vaddq_s32(m_high, advance);
  }
#endif
  interpolate_rest_from_window(window, base, run, t, out);
}

#if defined(DRAVEL_AVX2_LOOPS)
// Sixteen samples at a time, in four groups of four: the pairs of a group lie in the 16 bytes
// of the window from the group's first frame on while a step is at most 14/3 frames, and
// one byte shuffle per 128-bit half picks them out. Wider steps take the baseline loop. At
// such steps a block spans fewer than 2400 frames, so those 16 bytes are inside the window,
// past its filled part at most in bytes that are never picked.
DRAVEL_AVX2 void interpolate_from_window_avx2(const std::int8_t* window, std::int64_t base, const Run& run,
                                              std::int8_t* out) {
  const int fractionBits = run.fractionBits;
  if (3 * run.k > (std::int64_t{14} << fractionBits)) {
    interpolate_from_window(window, base, run, out);
    return;
  }
  std::int64_t t = 0;
  const __m128i toIndex = _mm_cvtsi32_si128(fractionBits);
  // Positions counted from the window's first frame, as for SSE2.
  std::int64_t m = run.m0 - (base << fractionBits);
  const auto m32 = static_cast<std::int32_t>(m);
  const auto k32 = static_cast<std::int32_t>(run.k);
  const __m256i k = _mm256_set1_epi32(k32);
  // Samples 0-3 and 8-11, and 4-7 and 12-15: narrowed together they come out in order.
  __m256i mLow =
      _mm256_add_epi32(_mm256_set1_epi32(m32), _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 8, 9, 10, 11), k));
  __m256i mHigh = _mm256_add_epi32(mLow, _mm256_set1_epi32(4 * k32));
  const __m256i advance = _mm256_set1_epi32(16 * k32);
  // The fractions, shifted up to the top of 16-bit lanes, where they wrap as they advance.
  const __m128i toTop = _mm_cvtsi32_si128(16 - fractionBits);
  const __m256i lowHalf = _mm256_set1_epi32(0xFFFF);
  __m256i fractions = _mm256_packus_epi32(_mm256_and_si256(_mm256_sll_epi32(mLow, toTop), lowHalf),
                                          _mm256_and_si256(_mm256_sll_epi32(mHigh, toTop), lowHalf));
  const __m256i fractionAdvance =
      _mm256_set1_epi16(static_cast<std::int16_t>(static_cast<std::uint32_t>(16 * k32) << (16 - fractionBits)));
  // The first 16-bit lane of each group, copied to the group's four lanes.
  const __m256i groupFirst =
      _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 8, 9, 8, 9, 8, 9, 8, 9, 0, 1, 0, 1, 0, 1, 0, 1, 8, 9, 8, 9, 8, 9, 8, 9);
  const __m256i bytePair = _mm256_set1_epi16(0x0101);
  const __m256i nextByte = _mm256_set1_epi16(0x0100);
  const __m256i four = _mm256_set1_epi16(4);
  for (; t + 16 <= run.count; t += 16) {
    // Each sample's frame counted from its group's first: shuffle indices of its two bytes.
    const __m256i index = _mm256_packus_epi32(_mm256_srl_epi32(mLow, toIndex), _mm256_srl_epi32(mHigh, toIndex));
    const __m256i offset = _mm256_sub_epi16(index, _mm256_shuffle_epi8(index, groupFirst));
    const __m256i picks = _mm256_add_epi16(_mm256_mullo_epi16(offset, bytePair), nextByte);
    // Groups 0 and 2 from the first source, 1 and 3 from the second.
    __m128i group[4];
    for (std::int64_t g = 0; g < 4; ++g) {
      group[g] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + ((m + g * 4 * run.k) >> fractionBits)));
    }
    const __m256i evenGroups = _mm256_inserti128_si256(_mm256_castsi128_si256(group[0]), group[2], 1);
    const __m256i oddGroups = _mm256_inserti128_si256(_mm256_castsi128_si256(group[1]), group[3], 1);
    const __m256i pair =
        _mm256_blend_epi32(_mm256_shuffle_epi8(evenGroups, picks), _mm256_shuffle_epi8(oddGroups, picks), 0xCC);
    const __m256i lower = _mm256_srai_epi16(_mm256_slli_epi16(pair, 8), 8);
    const __m256i upper = _mm256_srai_epi16(pair, 8);
    // f << (15 - F), and with g = f * (upper - lower): floor(g / 2^F) from the high half of the
    // product and whether that division was exact from the low half.
    const __m256i f = _mm256_srli_epi16(fractions, 1);
    const __m256i twiceDifference = _mm256_slli_epi16(_mm256_sub_epi16(upper, lower), 1);
    const __m256i floorSum = _mm256_add_epi16(lower, _mm256_mulhi_epi16(f, twiceDifference));
    const __m256i exact = _mm256_cmpeq_epi16(_mm256_mullo_epi16(f, twiceDifference), _mm256_setzero_si256());
    // The sample is the sum divided by 2^F * 4, truncated toward zero: floor(floor_sum / 4),
    // or for a negative sum ceil, which is floor((floor_sum + 3) / 4) when the first division
    // was exact and floor((floor_sum + 4) / 4) when it was not.
    const __m256i bias = _mm256_and_si256(_mm256_srai_epi16(floorSum, 15), _mm256_add_epi16(exact, four));
    const __m256i quantised = _mm256_srai_epi16(_mm256_add_epi16(floorSum, bias), 2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + t),
                     _mm_packs_epi16(_mm256_castsi256_si128(quantised), _mm256_extracti128_si256(quantised, 1)));
    mLow = _mm256_add_epi32(mLow, advance);
    mHigh = _mm256_add_epi32(mHigh, advance);
    fractions = _mm256_add_epi16(fractions, fractionAdvance);
    m += 16 * run.k;
  }
  interpolate_rest_from_window(window, base, run, t, out);
}
#endif

// The inner loops of one kernel: a window of mono values, and the samples from it.
struct BaselineLoops {
  template <typename Layout>
  static std::int64_t mono(ByteView input, std::int64_t first, std::int64_t count, std::int8_t* window) {
    return Layout::mono_vector(input.data(), first, count, window);
  }
  static void interpolate(const std::int8_t* window, std::int64_t base, const Run& run, std::int8_t* out) {
    interpolate_from_window(window, base, run, out);
  }
};
#if defined(DRAVEL_AVX2_LOOPS)
struct Avx2Loops {
  template <typename Layout>
  static std::int64_t mono(ByteView input, std::int64_t first, std::int64_t count, std::int8_t* window) {
    return Layout::mono_avx2(input, first, count, window);
  }
  static void interpolate(const std::int8_t* window, std::int64_t base, const Run& run, std::int8_t* out) {
    interpolate_from_window_avx2(window, base, run, out);
  }
};
#endif

// Block by block: the mono values of the frames a block spans, then its samples from them.
template <typename Layout, typename Loops>
void emit_run_windowed(ByteView input, const Run& run, std::int8_t* out) {
  std::array<std::int8_t, kBlock * kMaxWindowStride + 2> window{};
  for (std::int64_t done = 0; done < run.count; done += kBlock) {
    const Run block{run.m0 + done * run.k, run.k, run.fractionBits, std::min(kBlock, run.count - done)};
    const std::int64_t first = block.m0 >> run.fractionBits;
    const std::int64_t last = ((block.m0 + (block.count - 1) * run.k) >> run.fractionBits) + 1;
    const std::int64_t frames = last - first + 1;
    for (std::int64_t i = Loops::template mono<Layout>(input, first, frames, window.data()); i < frames; ++i) {
      window[static_cast<std::size_t>(i)] = static_cast<std::int8_t>(Layout::mono(input.data(), first + i));
    }
    Loops::interpolate(window.data(), first, block, out + done);
  }
}

template <typename Layout, typename Loops>
void emit_run(ByteView input, Run run, std::int8_t* out) {
  if (run.fractionBits < 0) {
    // Spacings wider than a frame: the same run counted in whole frames.
    run = {run.m0 << -run.fractionBits, run.k << -run.fractionBits, 0, run.count};
  }
  if (run.k == 0) {
    std::int8_t sample = 0;
    emit_run_direct<Layout>(input.data(), {run.m0, 0, run.fractionBits, 1}, &sample);
    std::fill(out, out + run.count, sample);
  } else if (run.k <= (kMaxWindowStride << run.fractionBits)) {
    emit_run_windowed<Layout, Loops>(input, run, out);
  } else {
    emit_run_direct<Layout>(input.data(), run, out);
  }
}

// The positions from `pos + step` on while every addition of `step` adds the same whole
// number of spacings; `pos` must be positive and `pos + step` in the same binade, so that
// the first of them is already a rounding on this binade's grid. The run stops at the last
// position reached from inside the binade; it is endless once the position has stopped.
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

bool in_one_binade(float pos, float next) { return pos > 0.0F && exponent_of(pos) == exponent_of(next); }

float position_in(const Run& run, std::int64_t t) {
  return static_cast<float>(scaled(static_cast<double>(run.m0 + t * run.k), -run.fractionBits));
}

template <typename Layout, typename Loops>
void resample_with(ByteView image, const PcmFormat& format, std::int64_t first, StreamView out) {
  const ByteView input = image.subspan(static_cast<std::size_t>(format.dataOffset));
  const std::uint8_t* data = input.data();
  const std::int64_t last = format.frameCount - 1;
  const float step = step_for(format.sampleRate);
  const auto length = static_cast<std::int64_t>(out.size());
  float pos = position_after(step, first);
  std::int64_t j = 0;
  while (j < length) {
    if (pos >= kRunsFrom && static_cast<std::int64_t>(pos) >= last) {
      // Both neighbours are the last frame and the interpolation is exact: a constant tail.
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(j), out.end(),
                static_cast<std::int8_t>(Layout::mono(data, last) / kQuantisationDivisor));
      return;
    }
    out[static_cast<std::size_t>(j++)] = sample_at(image, format, pos);
    const float next = pos + step;
    if (pos < kRunsFrom || j == length || !in_one_binade(pos, next) || static_cast<std::int64_t>(next) >= last) {
      pos = next;
      continue;
    }
    Run run = binade_run_after(pos, step);
    // Both neighbours must be real frames: position < last, that is m < last * 2^F.
    const std::int64_t lastInside =
        run.fractionBits >= 0 ? (last << run.fractionBits) - 1
                              : ((last + (std::int64_t{1} << -run.fractionBits) - 1) >> -run.fractionBits) - 1;
    run.count = std::min(run.count, length - j);
    if (run.k > 0) run.count = std::min(run.count, (lastInside - run.m0) / run.k + 1);
    emit_run<Layout, Loops>(input, run, out.data() + j);
    j += run.count;
    pos = position_in(run, run.count - 1) + step;
  }
}

template <typename Layout>
void resample_layout(ByteView image, const PcmFormat& format, std::int64_t first, StreamView out,
                     [[maybe_unused]] VectorKernel kernel) {
#if defined(DRAVEL_AVX2_LOOPS)
  if (kernel == VectorKernel::Avx2) {
    resample_with<Layout, Avx2Loops>(image, format, first, out);
    return;
  }
#endif
  resample_with<Layout, BaselineLoops>(image, format, first, out);
}

bool processor_has(VectorKernel kernel) {
  if (kernel == VectorKernel::Baseline) return true;
#if defined(DRAVEL_AVX2_LOOPS)
  // The processor's own report, which includes whether the system saves the wide registers.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

std::atomic<VectorKernel>& chosen_kernel() {
  static std::atomic<VectorKernel> chosen{processor_has(VectorKernel::Avx2) ? VectorKernel::Avx2
                                                                            : VectorKernel::Baseline};
  return chosen;
}

}  // namespace

bool kernel_available(VectorKernel kernel) { return processor_has(kernel); }

VectorKernel kernel_in_use() { return chosen_kernel().load(std::memory_order_relaxed); }

bool use_kernel(VectorKernel kernel) {
  if (!kernel_available(kernel)) return false;
  chosen_kernel().store(kernel, std::memory_order_relaxed);
  return true;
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

void resample_range_fast(ByteView image, const PcmFormat& format, std::int64_t first, StreamView out) {
  if (format.frameCount < 1) {
    std::fill(out.begin(), out.end(), std::int8_t{0});
    return;
  }
  const bool stereo = format.channels == 2;
  const VectorKernel kernel = kernel_in_use();
  if (format.bitsPerSample == 8) {
    stereo ? resample_layout<Layout8Stereo>(image, format, first, out, kernel)
           : resample_layout<Layout8Mono>(image, format, first, out, kernel);
  } else {
    stereo ? resample_layout<Layout16Stereo>(image, format, first, out, kernel)
           : resample_layout<Layout16Mono>(image, format, first, out, kernel);
  }
}

void resample_to_stream_fast(ByteView image, const PcmFormat& format, StreamView out) {
  resample_range_fast(image, format, 0, out);
}

}  // namespace dravel
