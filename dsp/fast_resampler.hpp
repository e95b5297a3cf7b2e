#pragma once

#include <cstdint>

#include "dsp/resampler.hpp"

namespace dravel {

// Same bytes as resample_to_stream, computed a run of positions at a time.
void resample_to_stream_fast(ByteView image, const PcmFormat& format, StreamView out);

// One contiguous piece of that stream: out[0] gets stream sample `first`, and every byte
// of `out` is the one resample_to_stream would put there.
void resample_range_fast(ByteView image, const PcmFormat& format, std::int64_t first, StreamView out);

// The binary32 position after `additions` repeated binary32 additions of `step` to 0,
// found from the runs those additions form rather than by making each of them.
float position_after(float step, std::int64_t additions);

// The vector instructions the fast path's inner loops are written in. Baseline is what every
// processor the program is built for has (SSE2 on x86-64, NEON on ARM, plain C++ elsewhere);
// Avx2 is the wider one of x86-64 processors that have it. Every kernel gives the same bytes.
enum class VectorKernel { Baseline, Avx2 };
inline constexpr VectorKernel kVectorKernels[] = {VectorKernel::Baseline, VectorKernel::Avx2};

// Whether this build, on this processor, can run `kernel`.
bool kernel_available(VectorKernel kernel);

// The kernel the fast path uses: the widest available one, unless another has been chosen
// with use_kernel (tests and benchmarks compare them). Choosing one that is not available
// changes nothing and gives false. Not to be called while a conversion runs.
VectorKernel kernel_in_use();
bool use_kernel(VectorKernel kernel);

}  // namespace dravel
