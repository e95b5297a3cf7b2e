// The loops in WebAssembly SIMD, for a browser: compiled where emscripten builds with
// -msimd128, which every current browser runs.
#include "dsp/kernel.hpp"

#if defined(DRAVEL_WASM_SIMD128_KERNEL)

#include <wasm_simd128.h>

#include <bit>
#include <cstring>

#include "dsp/integer_samples.hpp"

namespace dravel {

namespace {

using Int16x8 = std::int16_t __attribute__((vector_size(16)));

v128_t halved(v128_t sum) {
  auto lanes = (Int16x8)sum;
  halve_toward_zero(lanes);
  return (v128_t)lanes;
}

std::int64_t mono_8_mono(ByteView input, std::int64_t first, std::int64_t count, std::int8_t* window) {
  std::int64_t done = 0;
  const v128_t flip = wasm_i8x16_splat(static_cast<std::int8_t>(0x80));
  for (; done + 16 <= count; done += 16) {
    wasm_v128_store(window + done, wasm_v128_xor(wasm_v128_load(input.data() + first + done), flip));
  }
  return done;
}

std::int64_t mono_8_stereo(ByteView input, std::int64_t first, std::int64_t count, std::int8_t* window) {
  std::int64_t done = 0;
  const v128_t lowBytes = wasm_i16x8_splat(0x00FF);
  const v128_t offset = wasm_i16x8_splat(256);
  // The halved sums of the two channels of eight frames, as 16-bit values.
  const auto halvesOf = [&](const std::uint8_t* frames) {
    const v128_t bytes = wasm_v128_load(frames);
    return halved(wasm_i16x8_sub(wasm_i16x8_add(wasm_v128_and(bytes, lowBytes), wasm_u16x8_shr(bytes, 8)), offset));
  };
  for (; done + 16 <= count; done += 16) {
    const std::uint8_t* frames = input.data() + 2 * (first + done);
    wasm_v128_store(window + done, wasm_i8x16_narrow_i16x8(halvesOf(frames), halvesOf(frames + 16)));
  }
  return done;
}

std::int64_t mono_16_mono(ByteView input, std::int64_t first, std::int64_t count, std::int8_t* window) {
  std::int64_t done = 0;
  for (; done + 16 <= count; done += 16) {
    // The high byte of each little-endian sample.
    const std::uint8_t* frames = input.data() + 2 * (first + done);
    wasm_v128_store(window + done, wasm_i8x16_narrow_i16x8(wasm_i16x8_shr(wasm_v128_load(frames), 8),
                                                           wasm_i16x8_shr(wasm_v128_load(frames + 16), 8)));
  }
  return done;
}

std::int64_t mono_16_stereo(ByteView input, std::int64_t first, std::int64_t count, std::int8_t* window) {
  std::int64_t done = 0;
  // Sums of the two high bytes of four frames, as 32-bit values.
  const auto sumsOf = [](const std::uint8_t* frames) {
    return wasm_i32x4_extadd_pairwise_i16x8(wasm_i16x8_shr(wasm_v128_load(frames), 8));
  };
  const auto halvesOf = [sumsOf](const std::uint8_t* frames) {
    return halved(wasm_i16x8_narrow_i32x4(sumsOf(frames), sumsOf(frames + 16)));
  };
  for (; done + 16 <= count; done += 16) {
    const std::uint8_t* frames = input.data() + 4 * (first + done);
    wasm_v128_store(window + done, wasm_i8x16_narrow_i16x8(halvesOf(frames), halvesOf(frames + 32)));
  }
  return done;
}

// Eight samples at a time in 32-bit lanes, with the integer steps of the scalar loop: its
// values stay below 2^24 in magnitude, and positions counted from the window's first
// frame below 2^28 (a window spans at most 2^13 frames of at most 2^15 spacings).
std::int64_t interpolate(const std::int8_t* window, std::int64_t base, const Run& run, std::int8_t* out) {
  const auto fractionBits = static_cast<std::uint32_t>(run.fractionBits);
  const v128_t laneMask = wasm_i32x4_splat(static_cast<std::int32_t>((std::int64_t{1} << run.fractionBits) - 1));
  const v128_t quantisationBits = wasm_i32x4_splat(kQuantisationDivisor - 1);
  const auto quantisationShift =
      static_cast<std::uint32_t>(std::countr_zero(static_cast<unsigned>(kQuantisationDivisor)));
  std::int64_t m = run.m0 - (base << run.fractionBits);
  const auto k32 = static_cast<std::int32_t>(run.k);
  const auto m32 = static_cast<std::int32_t>(m);
  v128_t mLow = wasm_i32x4_make(m32, m32 + k32, m32 + 2 * k32, m32 + 3 * k32);
  v128_t mHigh = wasm_i32x4_add(mLow, wasm_i32x4_splat(4 * k32));
  const v128_t advance = wasm_i32x4_splat(8 * k32);
  // The rounding toward zero of a value divided by 2^shift.
  const auto truncated = [](v128_t value, v128_t lowBits, std::uint32_t shift) {
    return wasm_i32x4_shr(wasm_i32x4_add(value, wasm_v128_and(wasm_i32x4_shr(value, 31), lowBits)), shift);
  };
  const auto lanes = [&](v128_t lower, v128_t upper, v128_t positions) {
    const v128_t scaled =
        wasm_i32x4_add(wasm_i32x4_shl(lower, fractionBits),
                       wasm_i32x4_mul(wasm_v128_and(positions, laneMask), wasm_i32x4_sub(upper, lower)));
    return truncated(truncated(scaled, laneMask, fractionBits), quantisationBits, quantisationShift);
  };
  std::int64_t t = 0;
  for (; t + 8 <= run.count; t += 8) {
    // Frames i and i + 1 side by side, as one little-endian 16-bit value.
    std::uint16_t pairs[8];
    for (std::uint16_t& pair : pairs) {
      std::memcpy(&pair, window + (m >> run.fractionBits), 2);
      m += run.k;
    }
    const v128_t pair = wasm_v128_load(pairs);
    const v128_t lower = wasm_i16x8_shr(wasm_i16x8_shl(pair, 8), 8);
    const v128_t upper = wasm_i16x8_shr(pair, 8);
    const v128_t quantised =
        wasm_i16x8_narrow_i32x4(lanes(wasm_i32x4_extend_low_i16x8(lower), wasm_i32x4_extend_low_i16x8(upper), mLow),
                                lanes(wasm_i32x4_extend_high_i16x8(lower), wasm_i32x4_extend_high_i16x8(upper), mHigh));
    wasm_v128_store64_lane(out + t, wasm_i8x16_narrow_i16x8(quantised, quantised), 0);
    mLow = wasm_i32x4_add(mLow, advance);
    mHigh = wasm_i32x4_add(mHigh, advance);
  }
  return t;
}

}  // namespace

const Kernel kWasmSimd128Kernel{.name = "WasmSimd128",
                                .runsHere = &on_every_processor,
                                .mono8Mono = &mono_8_mono,
                                .mono8Stereo = &mono_8_stereo,
                                .mono16Mono = &mono_16_mono,
                                .mono16Stereo = &mono_16_stereo,
                                .interpolate = &interpolate};

}  // namespace dravel

#endif
