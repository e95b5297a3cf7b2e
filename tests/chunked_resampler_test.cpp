// The stream converted in chunks and handed on from several threads is the reference
// stream, whatever the chunk size and the split: every sample once, with its bytes,
// including chunk and piece boundaries where the position enters a new binade, where it
// moves by whole spacings and where it stops.
#include "dsp/chunked_resampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/conversion_cases.hpp"

namespace dravel {
namespace {

using testing::decoded;
using testing::DecodedWav;
using testing::expect_same;
using testing::noise;
using testing::reference_of;

// Assembles the chunks it is given, counting how often each sample arrives.
struct CollectingSink {
  std::vector<std::int8_t> stream;
  std::vector<std::uint8_t> arrivals;
  std::mutex mutex;
  std::int64_t nextInOrder = 0;
  bool inOrder = true;
  std::int64_t refuseAt = -1;  // a chunk starting here is refused
  std::set<std::thread::id> writers;

  explicit CollectingSink(std::size_t length) : stream(length, 99), arrivals(length, 0) {}

  static bool write(void* context, std::int64_t offset, std::span<const std::int8_t> chunk) {
    auto& sink = *static_cast<CollectingSink*>(context);
    const std::lock_guard lock(sink.mutex);
    if (offset == sink.refuseAt) return false;
    sink.writers.insert(std::this_thread::get_id());
    sink.inOrder = sink.inOrder && offset == sink.nextInOrder;
    sink.nextInOrder = offset + static_cast<std::int64_t>(chunk.size());
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      sink.stream[static_cast<std::size_t>(offset) + i] = chunk[i];
      ++sink.arrivals[static_cast<std::size_t>(offset) + i];
    }
    return true;
  }
  ChunkSink sink() { return {&CollectingSink::write, this}; }
};

struct ChunkCase {
  std::uint16_t channels;
  std::uint16_t bits;
  std::uint32_t rate;
  std::int32_t frames;
  std::size_t chunk;
};

constexpr ChunkCase kChunkCases[] = {
    // Every sample a boundary: across the binades of the first 2^17 positions.
    {1, 8, 8000, 70000, 1},
    {2, 16, 44100, 90000, 1},
    {1, 16, 7, 3, 1},  // a tiny rate stretches three frames over many blocks
    {2, 8, 192000, 50000, 3},
    // Odd chunks across the point where the position moves by whole spacings and stops.
    {2, 16, 8000, (1 << 23) + 5000, 4093},
    {1, 8, 11025, (1 << 24) + 70000, 65537},
};
bool always_idle(int /*threads*/) { return true; }

// The threads a conversion starts with, and those it may take on while converting.
struct Split {
  int pieces;
  MoreThreads more;
};
constexpr Split kSplits[] = {{1, {}}, {3, {}}, {8, {}}, {1, {4, &always_idle}}, {2, {5, &always_idle}}};

TEST(ResampleInChunks, GivesEverySampleOnceWithTheReferenceBytes) {
  for (const ChunkCase& c : kChunkCases) {
    const auto size = static_cast<std::size_t>(c.frames) * c.channels * c.bits / 8;
    const DecodedWav wav = decoded({.channels = c.channels, .sampleRate = c.rate, .bitsPerSample = c.bits},
                                   noise(size, c.rate + c.channels));
    const std::vector<std::int8_t> reference = reference_of(wav);
    for (const Split& split : kSplits) {
      SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.frames << " frames, chunks of " << c.chunk << ", "
                                        << split.pieces << " threads, up to " << split.more.most);
      CollectingSink collected(reference.size());
      const auto length = static_cast<std::int64_t>(reference.size());
      EXPECT_EQ(resample_in_chunks(wav.image, wav.format, length, split.pieces, c.chunk, collected.sink(), split.more),
                ChunkedOutcome::Done);
      EXPECT_TRUE(collected.stream == reference);
      EXPECT_EQ(std::count(collected.arrivals.begin(), collected.arrivals.end(), 1),
                static_cast<std::ptrdiff_t>(reference.size()));
      const auto chunks = (reference.size() + c.chunk - 1) / c.chunk;
      EXPECT_LE(collected.writers.size(), static_cast<std::size_t>(std::max(split.pieces, split.more.most)));
      if (split.more.coreIdle == nullptr) {
        EXPECT_LE(collected.writers.size(), static_cast<std::size_t>(split.pieces));
        if (split.pieces == 1) {
          EXPECT_TRUE(collected.inOrder) << "one thread must hand its chunks on in order";
        }
      } else if (chunks >= 3) {
        EXPECT_GE(collected.writers.size(), 2U) << "no thread was taken on while converting";
      }
    }
  }
}

TEST(ResampleInChunks, StopsAtTheFirstRefusal) {
  const DecodedWav wav = decoded({.sampleRate = 16000}, noise(100000, 1));
  const std::vector<std::int8_t> reference = reference_of(wav);
  CollectingSink collected(reference.size());
  collected.refuseAt = 3000;  // the fourth chunk of 1000
  EXPECT_EQ(
      resample_in_chunks(wav.image, wav.format, static_cast<std::int64_t>(reference.size()), 1, 1000, collected.sink()),
      ChunkedOutcome::SinkRefused);
  EXPECT_EQ(collected.nextInOrder, 3000) << "chunks were handed on after the refusal";
}

// Split points fall wherever these piece counts put them, including pieces of no samples.
constexpr int kPieceCounts[] = {2, 3, 7, 16};

void expect_same_in_pieces(const DecodedWav& wav) {
  const std::vector<std::int8_t> reference = reference_of(wav);
  for (const int pieces : kPieceCounts) {
    std::vector<std::int8_t> stream(reference.size(), 99);
    EXPECT_EQ(resample_to_stream_in_pieces(wav.image, wav.format, stream, pieces), ChunkedOutcome::Done);
    expect_same(reference, stream, (std::to_string(pieces) + " pieces").c_str());
  }
}

TEST(ResampleToStreamInPieces, MatchesTheReferenceForEveryFormatRateAndShortLength) {
  testing::for_each_short_input(expect_same_in_pieces);
}

TEST(ResampleToStreamInPieces, MatchesTheReferenceWhereThePositionMovesByWholeSpacingsAndWhereItStops) {
  testing::for_each_long_input(expect_same_in_pieces);
}

}  // namespace
}  // namespace dravel
