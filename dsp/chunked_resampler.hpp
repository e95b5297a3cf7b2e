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
// it on costs little. How it relates to the pieces and the writes: see split_policy.hpp.
inline constexpr std::size_t kChunkSamples = std::size_t{1} << 18;

// Threads a conversion under way may take on: asked by the calling thread between its chunks,
// while fewer than `most` threads convert and at least two chunks are left, whether a core
// is idle beside the `threads` converting (`coreIdle`, null for never); after the first
// chunk, then no more often than keeps the asking to a fiftieth of the converting.
struct MoreThreads {
  int most = 1;
  bool (*coreIdle)(int threads) = nullptr;
};

// The stream of `length` samples that resample_to_stream would give, in chunks of at most
// `chunkSamples` taken one after another by `pieces` threads (clamped to 1..kMaxPieces), the
// calling thread among them, each converting into a buffer of its own; `more` may add
// threads on the way, so that a run started beside others takes up the cores they leave.
// With one thread the chunks reach the sink in order, on the calling thread. After a
// refusal no further chunk is converted and no further thread asked for.
ChunkedOutcome resample_in_chunks(ByteView image, const PcmFormat& format, std::int64_t length, int pieces,
                                  std::size_t chunkSamples, ChunkSink sink, MoreThreads more = {});

// The whole stream into `out`, in `pieces` pieces side by side as above, each converted
// straight into its part of `out`; always Done.
ChunkedOutcome resample_to_stream_in_pieces(ByteView image, const PcmFormat& format, StreamView out, int pieces);

}  // namespace dravel
