#pragma once

#include <cstdint>

#include "dsp/kernel_dispatch.hpp"
#include "dsp/resampler.hpp"

namespace dravel {

// One contiguous piece of the stream resample_to_stream gives: out[0] gets stream sample
// `first`, and every byte of `out` is the one resample_to_stream would put there. Runs of
// positions are made a window at a time with the loops of `kernel`.
void resample_range_fast(ByteView image, const PcmFormat& format, std::int64_t first, StreamView out,
                         const Kernel& kernel = chosen_kernel());

// The whole stream, as resample_to_stream gives it.
void resample_to_stream_fast(ByteView image, const PcmFormat& format, StreamView out,
                             const Kernel& kernel = chosen_kernel());

}  // namespace dravel
