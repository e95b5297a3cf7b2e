// How a run splits its stream, told by what the split must do rather than by the tuned
// thresholds: only a stream worth a thread per piece, never one that goes in order or to
// a file from a rate so low that writing costs more than converting, never into more
// pieces than usable cores or kMaxPieces, never a piece without a whole chunk to convert;
// and how far it may grow.
#include "dsp/split_policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "dsp/chunked_resampler.hpp"

namespace dravel {
namespace {

int sixteen_cores() { return 16; }
int no_cores() { return 0; }
int thousand_cores() { return 1000; }
int cores_not_to_be_asked() {
  ADD_FAILURE() << "the cores were asked for a stream that is not split";
  return 16;
}

constexpr auto kChunk = static_cast<std::int64_t>(kChunkSamples);
constexpr std::int64_t kLong = std::int64_t{1} << 30;

// `pieces` for pieces_for, `most` for most_pieces_for, each given `cores`: a stream may grow
// while converting only where it is written to a file at offsets.
TEST(PiecesFor, SplitsOnlyWhereAThreadPerPiecePays) {
  struct SplitCase {
    std::int64_t length;
    std::int32_t sampleRate;
    StreamDestination destination;
    int (*cores)();
    int pieces;
    int most;
  };
  constexpr SplitCase kCases[] = {
      {0, 44100, StreamDestination::FileAtOffsets, &cores_not_to_be_asked, 1, 1},
      {kChunk, 44100, StreamDestination::FileAtOffsets, &cores_not_to_be_asked, 1, 1},
      {kLong, 44100, StreamDestination::FileAtOffsets, &sixteen_cores, 16, 16},
      {kLong, 44100, StreamDestination::Memory, &sixteen_cores, 16, 1},
      {kLong, 44100, StreamDestination::FileAtOffsets, &no_cores, 1, 1},
      {std::int64_t{1} << 40, 44100, StreamDestination::FileAtOffsets, &thousand_cores, kMaxPieces, kMaxPieces},
      // One chunk after another from the start: one thread.
      {kLong, 44100, StreamDestination::InOrder, &cores_not_to_be_asked, 1, 1},
      // Where every frame becomes thousands of samples a file's writing costs more than
      // the conversion; into memory it does not.
      {kLong, 1, StreamDestination::FileAtOffsets, &cores_not_to_be_asked, 1, 1},
      {kLong, 7, StreamDestination::FileAtOffsets, &cores_not_to_be_asked, 1, 1},
      {kLong, 16000, StreamDestination::FileAtOffsets, &sixteen_cores, 16, 16},
      {kLong, 1, StreamDestination::Memory, &sixteen_cores, 16, 1},
  };
  for (const SplitCase& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.length << " samples from " << c.sampleRate << " Hz, destination "
                                      << static_cast<int>(c.destination));
    EXPECT_EQ(pieces_for(c.length, c.sampleRate, c.destination, c.cores), c.pieces);
    EXPECT_EQ(most_pieces_for(c.length, c.sampleRate, c.destination, c.cores), c.most);
  }
}

// However the thresholds are tuned: a longer stream never gets fewer pieces, every piece
// holds at least one whole chunk, and a long enough one takes every core up to kMaxPieces;
// a higher rate is never split less.
TEST(PiecesFor, GrowsWithTheStreamAndTheRateAndGivesEveryPieceAWholeChunk) {
  int previous = 1;
  for (int bits = 0; bits <= 40; ++bits) {
    for (const std::int64_t length : {(std::int64_t{1} << bits) - 1, std::int64_t{1} << bits,
                                      (std::int64_t{1} << bits) + 1, (std::int64_t{3} << bits) / 2}) {
      SCOPED_TRACE(::testing::Message() << length << " samples");
      const int pieces = pieces_for(length, 44100, StreamDestination::FileAtOffsets, &thousand_cores);
      EXPECT_GE(pieces, previous);
      EXPECT_LE(pieces, kMaxPieces);
      if (pieces > 1) {
        EXPECT_GE(length, pieces * kChunk) << pieces << " pieces";
      }
      EXPECT_EQ(most_pieces_for(length, 44100, StreamDestination::FileAtOffsets, &thousand_cores), pieces);
      previous = std::max(previous, pieces);
    }
  }
  EXPECT_EQ(previous, kMaxPieces);

  bool split = false;
  for (const std::int32_t rate :
       {1, 2, 7, 100, 1000, 2000, 3000, 5000, 8000, 11025, 16000, 44100, 192000, 0x7FFFFFFF}) {
    SCOPED_TRACE(::testing::Message() << rate << " Hz");
    const bool splits = pieces_for(kLong, rate, StreamDestination::FileAtOffsets, &sixteen_cores) > 1;
    EXPECT_TRUE(splits || !split) << "a higher rate is split less";
    split = splits;
  }
  EXPECT_TRUE(split);
}

}  // namespace
}  // namespace dravel
