#pragma once

#include "dsp/resampler.hpp"

namespace dravel {

// Same bytes as resample_to_stream, computed a run of positions at a time.
void resample_to_stream_fast(ByteView image, const PcmFormat& format, StreamView out);

}  // namespace dravel
