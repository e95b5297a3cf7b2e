#pragma once

#include <cstdint>

#include "core/byte_block.hpp"
#include "dsp/binade_runs.hpp"

// The instruction sets this build has loops for. The AVX2 loops are compiled for that set
// alone and run only where the processor reports it, so the program itself still runs on
// every x86-64. Not on Windows: mingw-w64's g++ cannot align the stack for 32-byte values it
// spills there (GCC bug 54412), so one more register spilled in an edit could crash the
// program. WebAssembly SIMD is there when emscripten compiles with -msimd128.
#if defined(__SSE2__)
#define DRAVEL_SSE2_KERNEL 1
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(_WIN32)
#define DRAVEL_AVX2_KERNEL 1
#endif
#if defined(__ARM_NEON)
#define DRAVEL_NEON_KERNEL 1
#endif
#if defined(__EMSCRIPTEN__) && defined(__wasm_simd128__)
#define DRAVEL_WASM_SIMD128_KERNEL 1
#endif

namespace dravel {

// Outputs per block of a window run, and the most frames per output for which a block's
// window of mono values pays. A window holds the frames one block spans and the bytes
// that a loop may read past them without using.
inline constexpr std::int64_t kBlockSamples = 512;
inline constexpr std::int64_t kMaxWindowStride = 16;
inline constexpr std::int64_t kWindowBytes = kBlockSamples * kMaxWindowStride + 2;

// Fills window[0 .. done) with the mono values of frames first .. first + done - 1 of
// `input` and returns done, at most `count`: the whole groups of frames the loop takes.
using MonoLoop = std::int64_t (*)(ByteView input, std::int64_t first, std::int64_t count, std::int8_t* window);
// Makes samples 0 .. done - 1 of `run`, whose frames from `base` on are in `window` as mono
// values, and returns done, at most run.count.
using InterpolationLoop = std::int64_t (*)(const std::int8_t* window, std::int64_t base, const Run& run,
                                           std::int8_t* out);

// The inner loops of the fast path in one instruction set. The window driver hands the
// frames and samples a loop leaves to the scalar kernel, so every kernel gives the bytes
// of the scalar one, which is the plain loop's.
struct Kernel {
  const char* name;
  bool (*runsHere)();  // whether this processor has the instruction set
  MonoLoop mono8Mono;
  MonoLoop mono8Stereo;
  MonoLoop mono16Mono;
  MonoLoop mono16Stereo;
  InterpolationLoop interpolate;
};

// The runsHere of an instruction set that every processor of its build has.
inline bool on_every_processor() { return true; }

// Each in its own unit, the same loops in each.
extern const Kernel kScalarKernel;
#if defined(DRAVEL_SSE2_KERNEL)
extern const Kernel kSse2Kernel;
#endif
#if defined(DRAVEL_AVX2_KERNEL)
extern const Kernel kAvx2Kernel;
#endif
#if defined(DRAVEL_NEON_KERNEL)
extern const Kernel kNeonKernel;
#endif
#if defined(DRAVEL_WASM_SIMD128_KERNEL)
extern const Kernel kWasmSimd128Kernel;
#endif

}  // namespace dravel
