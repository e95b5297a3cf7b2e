#pragma once

#include <span>

#include "dsp/kernel.hpp"

namespace dravel {

// The kernels this build holds, the widest first and the scalar one last; a kernel
// whose runsHere() is false cannot run on this processor.
std::span<const Kernel* const> kernels_built();

// The kernel every processor this build runs on has: SSE2 on x86-64, NEON on arm64,
// WebAssembly SIMD in a build with it, the scalar loops elsewhere.
const Kernel& baseline_kernel();

// The kernel the fast path uses: the widest this processor runs, chosen once.
const Kernel& chosen_kernel();

}  // namespace dravel
