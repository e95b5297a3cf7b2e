#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dsp/resampler.hpp"

namespace dravel {

// Where the chunks of a stream go, each once, from any of the converting threads:
// `write(context, offset, chunk)` gets stream samples offset .. offset + chunk.size() - 1
// and says whether it took them.
struct ChunkSink {
  bool (*write)(void* context, std::int64_t offset, std::span<const std::int8_t> chunk);
  void* context;
};

// The sink that puts every chunk at its offset of `stream`.
ChunkSink memory_sink(StreamView stream);

enum class ChunkedOutcome { Done, NoMemory, SinkRefused };

// The most pieces a stream is converted in at once.
inline constexpr int kMaxPieces = 64;

// The most samples a chunk holds: small enough for the caches, large enough that handing
// it on costs little.
inline constexpr std::size_t kChunkSamples = std::size_t{1} << 18;

// The stream of `length` samples that resample_to_stream would give, split into `pieces`
// contiguous pieces (clamped to 1..kMaxPieces) converted side by side, the calling thread
// converting the first and a thread of its own each of the others, each piece in chunks of
// at most `chunkSamples` into a buffer of its own. With one piece the chunks reach the sink
// in order, on the calling thread. After a refusal no further chunk is converted.
ChunkedOutcome resample_in_chunks(ByteView image, const PcmFormat& format, std::int64_t length, int pieces,
                                  std::size_t chunkSamples, ChunkSink sink);

// The whole stream into `out`, in `pieces` pieces side by side as above, each converted
// straight into its part of `out`; always Done.
ChunkedOutcome resample_to_stream_in_pieces(ByteView image, const PcmFormat& format, StreamView out, int pieces);

}  // namespace dravel
