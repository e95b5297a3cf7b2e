// The loops in AVX2, for the x86-64 processors that have it: compiled for that
// instruction set alone, and chosen only where the processor reports it.
#include "dsp/kernel.hpp"

#if defined(DRAVEL_AVX2_KERNEL)

#include <immintrin.h>

#include <algorithm>

#include "dsp/integer_samples.hpp"

#define DRAVEL_AVX2 __attribute__((target("avx2")))

namespace dravel {

namespace {

using Int16x16 = std::int16_t __attribute__((vector_size(32)));

DRAVEL_AVX2 inline __m256i halved(__m256i sum) {
  auto lanes = (Int16x16)sum;
  halve_toward_zero(lanes);
  return (__m256i)lanes;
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

// How far ahead of the frames being read the window loops ask for the input, in bytes:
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

DRAVEL_AVX2 std::int64_t mono_8_mono(ByteView input, std::int64_t first, std::int64_t count, std::int8_t* window) {
  std::int64_t done = 0;
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  for (; done + 32 <= count; done += 32) {
    fetch_ahead(input, first + done, 1);
    store32(window + done, _mm256_xor_si256(load32(input.data() + first + done), flip));
  }
  return done;
}

DRAVEL_AVX2 __m256i halves_8_stereo(const std::uint8_t* frames) {
  const __m256i bytes = load32(frames);
  const __m256i sum = _mm256_add_epi16(_mm256_and_si256(bytes, _mm256_set1_epi16(0x00FF)), _mm256_srli_epi16(bytes, 8));
  return halved(_mm256_sub_epi16(sum, _mm256_set1_epi16(256)));
}

DRAVEL_AVX2 std::int64_t mono_8_stereo(ByteView input, std::int64_t first, std::int64_t count, std::int8_t* window) {
  std::int64_t done = 0;
  for (; done + 32 <= count; done += 32) {
    fetch_ahead(input, 2 * (first + done), 1);
    const std::uint8_t* frames = input.data() + 2 * (first + done);
    store32(window + done, narrowed_in_order(halves_8_stereo(frames), halves_8_stereo(frames + 32)));
  }
  return done;
}

DRAVEL_AVX2 std::int64_t mono_16_mono(ByteView input, std::int64_t first, std::int64_t count, std::int8_t* window) {
  std::int64_t done = 0;
  for (; done + 32 <= count; done += 32) {
    fetch_ahead(input, 2 * (first + done), 1);
    const std::uint8_t* frames = input.data() + 2 * (first + done);
    store32(window + done,
            narrowed_in_order(_mm256_srai_epi16(load32(frames), 8), _mm256_srai_epi16(load32(frames + 32), 8)));
  }
  return done;
}

// Halved sums of the two high bytes of 16 frames, as 16-bit values in the order of
// the packing: frames 0-3, 8-11 in the low 128 bits, 4-7, 12-15 in the high.
DRAVEL_AVX2 __m256i halves_16_stereo(const std::uint8_t* frames) {
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i first = _mm256_madd_epi16(_mm256_srai_epi16(load32(frames), 8), ones);
  const __m256i second = _mm256_madd_epi16(_mm256_srai_epi16(load32(frames + 32), 8), ones);
  return halved(_mm256_packs_epi32(first, second));
}

DRAVEL_AVX2 std::int64_t mono_16_stereo(ByteView input, std::int64_t first, std::int64_t count, std::int8_t* window) {
  std::int64_t done = 0;
  // The two packings leave groups of four frames in the order 0, 2, 4, 6, 1, 3, 5, 7.
  const __m256i inOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (; done + 32 <= count; done += 32) {
    fetch_ahead(input, 4 * (first + done), 2);
    const std::uint8_t* frames = input.data() + 4 * (first + done);
    const __m256i packed = _mm256_packs_epi16(halves_16_stereo(frames), halves_16_stereo(frames + 64));
    store32(window + done, _mm256_permutevar8x32_epi32(packed, inOrder));
  }
  return done;
}

// Sixteen samples at a time, in four groups of four: the pairs of a group lie in the 16 bytes
// of the window from the group's first frame on while a step is at most 14/3 frames, and
// one byte shuffle per 128-bit half picks them out. Wider steps take the SSE2 loop. At
// such steps a block spans fewer than 2400 frames, so those 16 bytes are inside the window,
// past its filled part at most in bytes that are never picked.
DRAVEL_AVX2 std::int64_t interpolate(const std::int8_t* window, std::int64_t base, const Run& run, std::int8_t* out) {
  const int fractionBits = run.fractionBits;
  if (3 * run.k > (std::int64_t{14} << fractionBits)) return kSse2Kernel.interpolate(window, base, run, out);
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
  return t;
}

// The processor's own report, which includes whether the system saves the wide registers.
bool processor_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

}  // namespace

const Kernel kAvx2Kernel{.name = "Avx2",
                         .runsHere = &processor_has_avx2,
                         .mono8Mono = &mono_8_mono,
                         .mono8Stereo = &mono_8_stereo,
                         .mono16Mono = &mono_16_mono,
                         .mono16Stereo = &mono_16_stereo,
                         .interpolate = &interpolate};

}  // namespace dravel

#endif
