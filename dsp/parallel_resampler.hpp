#pragma once

#include <cstdint>
#include <memory>

#include "core/stream_progress.hpp"
#include "dsp/resampler.hpp"

namespace dravel {

// How a stream is converted on threads: each of `threads` threads claims the next chunk of
// `chunkSamples` samples, in stream order, until none is left; no threads means the
// calling thread converts it all. Chunks in order let the stream be written out from its
// start while later chunks are still being converted.
struct Split {
  int threads = 0;
  std::int64_t chunkSamples = 0;
};

// The split for a stream of `length` samples: none for a short stream, where a thread
// costs more than it saves, and at most one thread per core.
Split split_for(std::int64_t length);

// A conversion started on threads; destroying it stops the threads after their current
// chunk and waits for them.
struct Conversion;
struct ConversionEnd {
  void operator()(Conversion* conversion) const;
};
using RunningConversion = std::unique_ptr<Conversion, ConversionEnd>;

// Starts converting `image` into `out` and returns at once; `progress` tells how much of
// `out` is final, and `image` is released as soon as the last sample has been converted.
// Every byte is the one resample_to_stream puts there.
RunningConversion start_conversion(FileImage image, const PcmFormat& format, StreamView out, Split split,
                                   StreamProgress& progress);

// The whole conversion of `image` into `out` as `split` says, returning once it is done.
void resample_to_stream_split(ByteView image, const PcmFormat& format, StreamView out, Split split);

}  // namespace dravel
