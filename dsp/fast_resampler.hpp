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

}  // namespace dravel
