/*
 * Gathers the kernels compiled into this build and settles which one runs, asking each in turn
 * until one accepts the processor.
 */
#include "dsp/kernel_dispatch.hpp"

namespace dravel {

namespace {

// The search takes the first match, so order here is preference.
constexpr const Kernel* kKernelsBuilt[] = {
#if defined(DRAVEL_AVX2_KERNEL)
    &kAvx2Kernel,
#endif
#if defined(DRAVEL_SSE2_KERNEL)
    &kSse2Kernel,
#endif
#if defined(DRAVEL_NEON_KERNEL)
    &kNeonKernel,
#endif
#if defined(DRAVEL_WASM_SIMD128_KERNEL)
    &kWasmSimd128Kernel,
#endif
    &kScalarKernel,
};

const Kernel& widest_running_here() {
  for (const Kernel* kernel : kKernelsBuilt) {
    if (kernel->runsHere()) return *kernel;
  }
  return kScalarKernel;
}

}  // namespace

std::span<const Kernel* const> kernels_built() { return kKernelsBuilt; }

const Kernel& baseline_kernel() {
#if defined(DRAVEL_SSE2_KERNEL)
  return kSse2Kernel;
#elif defined(DRAVEL_NEON_KERNEL)
  return kNeonKernel;
#elif defined(DRAVEL_WASM_SIMD128_KERNEL)
  return kWasmSimd128Kernel;
#else
  return kScalarKernel;
#endif
}

const Kernel& chosen_kernel() {
  // Initialised once, even when several threads make the first call together; later calls skip the
  // search.
  static const Kernel& chosen = widest_running_here();
  return chosen;
}

}  // namespace dravel
