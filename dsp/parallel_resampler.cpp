/*
 * Converts a stream in as many pieces as its length and the machine's cores justify, leaving the
 * splitting itself to resample_in_chunks.
 */
#include "dsp/parallel_resampler.hpp"

#include <algorithm>
#include <thread>

#include "dsp/chunked_resampler.hpp"

namespace dravel {

namespace {

// A piece shorter than this takes less time to convert than a thread takes to start.
constexpr std::int64_t kSamplesPerThread = std::int64_t{1} << 18;

}  // namespace

int pieces_for(std::int64_t length, int cores) {
  const std::int64_t worth = length / kSamplesPerThread;
  if (worth < 2) return 1;
  // A core count below 1 counts as 1. A length of 1,000,000 is worth 3 pieces (1,000,000 /
  // 262,144), so 8 cores give 3 and 2 cores give 2.
  return static_cast<int>(std::min({worth, std::int64_t{std::max(cores, 1)}, std::int64_t{kMaxPieces}}));
}

void resample_to_stream_in_pieces(ByteView image, const PcmFormat& format, StreamView out, int pieces) {
  resample_in_chunks(image, format, static_cast<std::int64_t>(out.size()), pieces, kChunkSamples,
                     ChunkSink{.memory = out.data()});
}

void resample_to_stream_parallel(ByteView image, const PcmFormat& format, StreamView out) {
  // hardware_concurrency() returns 0 when the count is unknown.
  const int cores = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
  resample_to_stream_in_pieces(image, format, out, pieces_for(static_cast<std::int64_t>(out.size()), cores));
}

}  // namespace dravel
