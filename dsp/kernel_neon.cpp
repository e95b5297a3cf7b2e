// The loops in NEON, which every 64-bit ARM processor has.
#include "dsp/kernel.hpp"

#if defined(DRAVEL_NEON_KERNEL)

#include <arm_neon.h>

#include <bit>
#include <cstring>

#include "dsp/integer_samples.hpp"

namespace dravel {

namespace {

int16x8_t halved(int16x8_t sum) {
  halve_toward_zero(sum);
  return sum;
}

std::int64_t mono_8_mono(ByteView input, std::int64_t first, std::int64_t count, std::int8_t* window) {
  std::int64_t done = 0;
  const uint8x16_t flip = vdupq_n_u8(0x80);
  for (; done + 16 <= count; done += 16) {
    const uint8x16_t bytes = vld1q_u8(input.data() + first + done);
    vst1q_s8(window + done, vreinterpretq_s8_u8(veorq_u8(bytes, flip)));
  }
  return done;
}

std::int64_t mono_8_stereo(ByteView input, std::int64_t first, std::int64_t count, std::int8_t* window) {
  std::int64_t done = 0;
  const auto halfOf = [](uint8x8_t left, uint8x8_t right) {
    return vmovn_s16(halved(vsubq_s16(vreinterpretq_s16_u16(vaddl_u8(left, right)), vdupq_n_s16(256))));
  };
  for (; done + 16 <= count; done += 16) {
    const uint8x16x2_t channels = vld2q_u8(input.data() + 2 * (first + done));
    vst1q_s8(window + done, vcombine_s8(halfOf(vget_low_u8(channels.val[0]), vget_low_u8(channels.val[1])),
                                        halfOf(vget_high_u8(channels.val[0]), vget_high_u8(channels.val[1]))));
  }
  return done;
}

std::int64_t mono_16_mono(ByteView input, std::int64_t first, std::int64_t count, std::int8_t* window) {
  std::int64_t done = 0;
  // The high byte of each little-endian sample.
  for (; done + 16 <= count; done += 16) {
    vst1q_s8(window + done, vreinterpretq_s8_u8(vld2q_u8(input.data() + 2 * (first + done)).val[1]));
  }
  return done;
}

std::int64_t mono_16_stereo(ByteView input, std::int64_t first, std::int64_t count, std::int8_t* window) {
  std::int64_t done = 0;
  for (; done + 16 <= count; done += 16) {
    // Bytes 1 and 3 of each frame are the high bytes of the left and right samples.
    const uint8x16x4_t bytes = vld4q_u8(input.data() + 4 * (first + done));
    const int8x16_t left = vreinterpretq_s8_u8(bytes.val[1]);
    const int8x16_t right = vreinterpretq_s8_u8(bytes.val[3]);
    vst1q_s8(window + done, vcombine_s8(vmovn_s16(halved(vaddl_s8(vget_low_s8(left), vget_low_s8(right)))),
                                        vmovn_s16(halved(vaddl_s8(vget_high_s8(left), vget_high_s8(right))))));
  }
  return done;
}

// Eight samples at a time in 32-bit lanes, with the integer steps of the scalar loop: its
// values stay below 2^24 in magnitude, and positions counted from the window's first
// frame below 2^28 (a window spans at most 2^13 frames of at most 2^15 spacings).
std::int64_t interpolate(const std::int8_t* window, std::int64_t base, const Run& run, std::int8_t* out) {
  const std::int64_t mask = (std::int64_t{1} << run.fractionBits) - 1;
  std::int64_t t = 0;
  const int32x4_t laneMask = vdupq_n_s32(static_cast<std::int32_t>(mask));
  const int32x4_t up = vdupq_n_s32(run.fractionBits);
  const int32x4_t down = vdupq_n_s32(-run.fractionBits);
  std::int64_t m = run.m0 - (base << run.fractionBits);
  const auto k32 = static_cast<std::int32_t>(run.k);
  const auto m32 = static_cast<std::int32_t>(m);
  const std::int32_t firstFour[4] = {m32, m32 + k32, m32 + 2 * k32, m32 + 3 * k32};
  int32x4_t mLow = vld1q_s32(firstFour);
  int32x4_t mHigh = vaddq_s32(mLow, vdupq_n_s32(4 * k32));
  const int32x4_t advance = vdupq_n_s32(8 * k32);
  // The rounding toward zero of a value shifted right by `shift` bits, or divided by 2^shift.
  const auto truncated = [](int32x4_t value, int32x4_t lowBits, int32x4_t shift) {
    return vshlq_s32(vaddq_s32(value, vandq_s32(vshrq_n_s32(value, 31), lowBits)), shift);
  };
  const int32x4_t quantisationBits = vdupq_n_s32(kQuantisationDivisor - 1);
  const int32x4_t quantisationShift = vdupq_n_s32(-std::countr_zero(static_cast<unsigned>(kQuantisationDivisor)));
  const auto lanes = [&](int16x4_t lower, int16x4_t upper, int32x4_t positions) {
    const int32x4_t low = vmovl_s16(lower);
    const int32x4_t scaled = vmlaq_s32(vshlq_s32(low, up), vandq_s32(positions, laneMask), vsubl_s16(upper, lower));
    return vmovn_s32(truncated(truncated(scaled, laneMask, down), quantisationBits, quantisationShift));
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
    const int16x8_t quantised = vcombine_s16(lanes(vget_low_s16(lower), vget_low_s16(upper), mLow),
                                             lanes(vget_high_s16(lower), vget_high_s16(upper), mHigh));
    vst1_s8(out + t, vmovn_s16(quantised));
    mLow = vaddq_s32(mLow, advance);
    mHigh = vaddq_s32(mHigh, advance);
  }
  return t;
}

}  // namespace

const Kernel kNeonKernel{.name = "Neon",
                         .runsHere = &on_every_processor,
                         .mono8Mono = &mono_8_mono,
                         .mono8Stereo = &mono_8_stereo,
                         .mono16Mono = &mono_16_mono,
                         .mono16Stereo = &mono_16_stereo,
                         .interpolate = &interpolate};

}  // namespace dravel

#endif
