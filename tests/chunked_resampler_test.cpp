// The stream converted in chunks and handed on from several threads is the reference
// stream, whatever the chunk size and the split: every sample once, with its bytes,
// including chunk and piece boundaries where the position enters a new binade, where it
// moves by whole spacings and where it stops.
#include "dsp/chunked_resampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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

// What the conversion asked of the cores, on the calling thread: the threads converting at
// each ask. One answer says a core is idle every time, the other never.
std::vector<int> gAskedWith;
bool core_idle_counted(int threads) {
  gAskedWith.push_back(threads);
  return true;
}
bool core_busy_counted(int threads) {
  gAskedWith.push_back(threads);
  return false;
}

// The threads a conversion starts with, and those it may take on while converting.
struct Split {
  int pieces;
  MoreThreads more;
};

// Assembles the chunks it is given, counting how often each sample arrives. Once threads
// convert beside the calling one (from the start, or once an ask was answered with an idle
// core), the calling thread's next chunk is held until another thread has handed one on:
// only a conversion that never lets them convert waits out the bound.
struct CollectingSink {
  std::vector<std::int8_t> stream;
  std::vector<std::uint8_t> arrivals;
  std::mutex mutex;
  std::condition_variable written;
  std::int64_t nextInOrder = 0;
  bool inOrder = true;
  std::int64_t refuseAt = -1;  // a chunk starting here is refused
  std::size_t asksAtRefusal = 0;
  std::set<std::thread::id> writers;
  std::thread::id caller = std::this_thread::get_id();
  Split split{1, {}};
  bool held = false;
  bool othersNeverWrote = false;

  explicit CollectingSink(std::size_t length) : stream(length, 99), arrivals(length, 0) {}

  bool others_convert() const {
    return split.pieces > 1 || (split.more.coreIdle == &core_idle_counted && !gAskedWith.empty());
  }

  static bool write(void* context, std::int64_t offset, std::span<const std::int8_t> chunk) {
    auto& sink = *static_cast<CollectingSink*>(context);
    std::unique_lock lock(sink.mutex);
    const bool onCaller = std::this_thread::get_id() == sink.caller;
    if (offset == sink.refuseAt) {
      if (onCaller) sink.asksAtRefusal = gAskedWith.size();
      return false;
    }
    sink.writers.insert(std::this_thread::get_id());
    sink.inOrder = sink.inOrder && offset == sink.nextInOrder;
    sink.nextInOrder = offset + static_cast<std::int64_t>(chunk.size());
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      sink.stream[static_cast<std::size_t>(offset) + i] = chunk[i];
      ++sink.arrivals[static_cast<std::size_t>(offset) + i];
    }
    sink.written.notify_all();
    if (onCaller && !sink.held && sink.others_convert()) {
      sink.held = true;
      sink.othersNeverWrote =
          !sink.written.wait_for(lock, std::chrono::seconds(60), [&] { return sink.writers.size() >= 2; });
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

constexpr Split kSplits[] = {
    {1, {}},
    {3, {}},
    {8, {}},
    {1, {4, &core_idle_counted}},
    {2, {5, &core_idle_counted}},
    {1, {2, &core_idle_counted}},
    {1, {4, &core_busy_counted}},
};

// Every sample once with its bytes, whoever converts it; one thread hands its chunks on in
// order; threads beside the calling one convert chunks too; growth is asked for after the
// first chunk while at least two are left, each idle core adds one thread, and never
// beyond the most.
TEST(ResampleInChunks, GivesEverySampleOnceWithTheReferenceBytes) {
  for (const ChunkCase& c : kChunkCases) {
    const auto size = static_cast<std::size_t>(c.frames) * c.channels * c.bits / 8;
    const DecodedWav wav = decoded({.channels = c.channels, .sampleRate = c.rate, .bitsPerSample = c.bits},
                                   noise(size, c.rate + c.channels));
    const std::vector<std::int8_t> reference = reference_of(wav);
    const auto chunks = (reference.size() + c.chunk - 1) / c.chunk;
    for (const Split& split : kSplits) {
      const bool grows = split.more.coreIdle == &core_idle_counted;
      SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.frames << " frames, chunks of " << c.chunk << ", "
                                        << split.pieces << " threads, up to " << split.more.most
                                        << (grows ? " as cores are idle" : ""));
      gAskedWith.clear();
      CollectingSink collected(reference.size());
      collected.split = split;
      const auto length = static_cast<std::int64_t>(reference.size());
      EXPECT_EQ(resample_in_chunks(wav.image, wav.format, length, split.pieces, c.chunk, collected.sink(), split.more),
                ChunkedOutcome::Done);
      EXPECT_TRUE(collected.stream == reference);
      EXPECT_EQ(std::count(collected.arrivals.begin(), collected.arrivals.end(), 1),
                static_cast<std::ptrdiff_t>(reference.size()));

      const int most = std::max(split.pieces, split.more.most);
      EXPECT_LE(collected.writers.size(), static_cast<std::size_t>(most));
      EXPECT_FALSE(collected.othersNeverWrote) << "threads beside the calling one never handed a chunk on";
      if (split.more.coreIdle == nullptr) {
        EXPECT_TRUE(gAskedWith.empty());
      } else if (split.pieces == 1 && chunks >= 3) {
        EXPECT_FALSE(gAskedWith.empty()) << "no core was asked for after the first chunk";
      }
      for (std::size_t ask = 0; ask < gAskedWith.size(); ++ask) {
        const int converting = split.pieces + (grows ? static_cast<int>(ask) : 0);
        EXPECT_EQ(gAskedWith[ask], converting) << "ask " << ask;
        EXPECT_LT(gAskedWith[ask], most) << "asked for more than the most";
      }
      if (split.pieces == 1 && !grows) {
        EXPECT_EQ(collected.writers.size(), 1U);
        EXPECT_TRUE(collected.inOrder) << "one thread must hand its chunks on in order";
      }
    }
  }
}

// Nothing is converted after a refusal, and no thread asked for: neither for a later chunk
// nor for the first, after which the first ask would come.
TEST(ResampleInChunks, StopsAtTheFirstRefusal) {
  const DecodedWav wav = decoded({.sampleRate = 16000}, noise(100000, 1));
  const std::vector<std::int8_t> reference = reference_of(wav);
  for (const std::int64_t refuseAt : {3000, 0}) {
    SCOPED_TRACE(::testing::Message() << "the chunk at " << refuseAt << " refused");
    gAskedWith.clear();
    CollectingSink collected(reference.size());
    collected.refuseAt = refuseAt;  // chunks of 1000
    EXPECT_EQ(resample_in_chunks(wav.image, wav.format, static_cast<std::int64_t>(reference.size()), 1, 1000,
                                 collected.sink(), {4, &core_busy_counted}),
              ChunkedOutcome::SinkRefused);
    EXPECT_EQ(collected.nextInOrder, refuseAt) << "chunks were handed on after the refusal";
    EXPECT_EQ(gAskedWith.size(), collected.asksAtRefusal) << "a core was asked for after the refusal";
  }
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
