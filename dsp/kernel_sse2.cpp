// The loops in SSE2, which every x86-64 processor has.
#include "dsp/kernel.hpp"

#if defined(DRAVEL_SSE2_KERNEL)

#include <emmintrin.h>

#include <cstring>

#include "dsp/integer_samples.hpp"

namespace dravel {

namespace {

using Int16x8 = std::int16_t __attribute__((vector_size(16)));

__m128i halved(__m128i sum) {
  auto lanes = (Int16x8)sum;
  halve_toward_zero(lanes);
  return (__m128i)lanes;
}
__m128i load16(const std::uint8_t* bytes) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)); }

std::int64_t mono_8_mono(ByteView input, std::int64_t first, std::int64_t count, std::int8_t* window) {
  std::int64_t done = 0;
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  for (; done + 16 <= count; done += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(window + done),
                     _mm_xor_si128(load16(input.data() + first + done), flip));
  }
  return done;
}

std::int64_t mono_8_stereo(ByteView input, std::int64_t first, std::int64_t count, std::int8_t* window) {
  std::int64_t done = 0;
  const __m128i lowBytes = _mm_set1_epi16(0x00FF);
  const __m128i offset = _mm_set1_epi16(256);
  for (; done + 8 <= count; done += 8) {
    const __m128i bytes = load16(input.data() + 2 * (first + done));
    const __m128i sum = _mm_sub_epi16(_mm_add_epi16(_mm_and_si128(bytes, lowBytes), _mm_srli_epi16(bytes, 8)), offset);
    const __m128i half = halved(sum);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(window + done), _mm_packs_epi16(half, half));
  }
  return done;
}

std::int64_t mono_16_mono(ByteView input, std::int64_t first, std::int64_t count, std::int8_t* window) {
  std::int64_t done = 0;
  for (; done + 8 <= count; done += 8) {
    const __m128i high = _mm_srai_epi16(load16(input.data() + 2 * (first + done)), 8);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(window + done), _mm_packs_epi16(high, high));
  }
  return done;
}

std::int64_t mono_16_stereo(ByteView input, std::int64_t first, std::int64_t count, std::int8_t* window) {
  std::int64_t done = 0;
  const __m128i ones = _mm_set1_epi16(1);
  // Sums of the two high bytes of four frames, as 32-bit values.
  const auto sumsOf = [&](const std::uint8_t* frames) {
    return _mm_madd_epi16(_mm_srai_epi16(load16(frames), 8), ones);
  };
  const auto halvesOf = [sumsOf](const std::uint8_t* frames) {
    return halved(_mm_packs_epi32(sumsOf(frames), sumsOf(frames + 16)));
  };
  for (; done + 16 <= count; done += 16) {
    const std::uint8_t* frames = input.data() + 4 * (first + done);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(window + done),
                     _mm_packs_epi16(halvesOf(frames), halvesOf(frames + 32)));
  }
  return done;
}

// Unoptimised, g++ makes _mm_insert_epi16 a macro that hands its int to a builtin taking a
// 16-bit value, and warns of that narrowing in the caller.
#if defined(__GNUC__) && !defined(__clang__) && !defined(__OPTIMIZE__)
#pragma GCC diagnostic ignored "-Wconversion"
#endif

// Eight samples at a time in 16-bit lanes: with g = f * (upper - lower),
// q = floor(g / 2^F) comes from the high half of (f << (15 - F)) * 2 * (upper - lower)
// and the low half tells whether the division was exact; truncation toward zero is
// then floor, plus one where the sum is negative and inexact.
std::int64_t interpolate(const std::int8_t* window, std::int64_t base, const Run& run, std::int8_t* out) {
  const std::int64_t mask = (std::int64_t{1} << run.fractionBits) - 1;
  std::int64_t t = 0;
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
  return t;
}

}  // namespace

const Kernel kSse2Kernel{.name = "Sse2",
                         .runsHere = &on_every_processor,
                         .mono8Mono = &mono_8_mono,
                         .mono8Stereo = &mono_8_stereo,
                         .mono16Mono = &mono_16_mono,
                         .mono16Stereo = &mono_16_stereo,
                         .interpolate = &interpolate};

}  // namespace dravel

#endif
