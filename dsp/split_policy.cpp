#include "dsp/split_policy.hpp"

#include <algorithm>

#include "dsp/chunked_resampler.hpp"

namespace dravel {

namespace {

// A piece shorter than this takes less time to convert than a thread takes to start. How
// it relates to the chunks: see split_policy.hpp.
constexpr std::int64_t kSamplesPerThread = std::int64_t{1} << 18;
static_assert(kSamplesPerThread >= static_cast<std::int64_t>(kChunkSamples), "a thread starts with a whole chunk");

// Below this input rate every frame becomes more than four output samples, converting costs
// less than writing what it gives, and the system writes one file's pages one writer at a
// time: threads would only queue up at the file (at 1 Hz, 15 threads take 1.4 times as long
// as one).
constexpr std::int32_t kCheapConversionRate = 4000;

// The most pieces the stream is worth splitting into, whatever the cores.
std::int64_t worth_splitting(std::int64_t length, std::int32_t sampleRate, StreamDestination destination) {
  switch (destination) {
    case StreamDestination::InOrder:
      return 1;
    case StreamDestination::FileAtOffsets:
      if (sampleRate < kCheapConversionRate) return 1;
      break;
    case StreamDestination::Memory:
      break;
  }
  return std::clamp(length / kSamplesPerThread, std::int64_t{1}, std::int64_t{kMaxPieces});
}

}  // namespace

int pieces_for(std::int64_t length, std::int32_t sampleRate, StreamDestination destination, int (*usableCores)()) {
  const std::int64_t worth = worth_splitting(length, sampleRate, destination);
  if (worth < 2) return 1;
  return static_cast<int>(std::min(worth, std::int64_t{std::max(usableCores(), 1)}));
}

int most_pieces_for(std::int64_t length, std::int32_t sampleRate, StreamDestination destination, int (*mostCores)()) {
  if (destination != StreamDestination::FileAtOffsets) return 1;
  const std::int64_t worth = worth_splitting(length, sampleRate, destination);
  if (worth < 2) return 1;
  return static_cast<int>(std::min(worth, std::int64_t{std::max(mostCores(), 1)}));
}

}  // namespace dravel
