#pragma once

#include <cstdint>

#include "dsp/resampler.hpp"

namespace dravel {

// The most pieces a stream is ever split into.
inline constexpr int kMaxPieces = 64;

// How many pieces a stream of `length` samples is worth splitting into on `cores` cores:
// one when it is too short for a thread to pay off.
int pieces_for(std::int64_t length, int cores);

// Same bytes as resample_to_stream, with a long stream split into contiguous pieces that
// are converted side by side, one thread each, at most one per core of the machine; a
// short stream is converted on the calling thread alone.
void resample_to_stream_parallel(ByteView image, const PcmFormat& format, StreamView out);

// The same split into exactly `pieces` pieces (clamped to 1..kMaxPieces): the calling
// thread converts the first, a thread of its own each of the others.
void resample_to_stream_in_pieces(ByteView image, const PcmFormat& format, StreamView out, int pieces);

}  // namespace dravel
