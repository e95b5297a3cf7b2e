// How a run splits its stream: only a stream worth a thread per piece, never one that goes
// in order or to a file from a rate whose conversion costs less than its writing, and
// never into more pieces than usable cores or kMaxPieces; and how far it may grow.
#include "dsp/split_policy.hpp"

#include <gtest/gtest.h>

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
  constexpr std::int64_t kPerThread = std::int64_t{1} << 18;
  constexpr SplitCase kCases[] = {
      {0, 44100, StreamDestination::FileAtOffsets, &cores_not_to_be_asked, 1, 1},
      {2 * kPerThread - 1, 44100, StreamDestination::FileAtOffsets, &cores_not_to_be_asked, 1, 1},
      {2 * kPerThread, 44100, StreamDestination::FileAtOffsets, &sixteen_cores, 2, 2},
      {3 * kPerThread, 44100, StreamDestination::FileAtOffsets, &sixteen_cores, 3, 3},
      {std::int64_t{1} << 30, 44100, StreamDestination::FileAtOffsets, &sixteen_cores, 16, 16},
      {std::int64_t{1} << 30, 44100, StreamDestination::Memory, &sixteen_cores, 16, 1},
      {std::int64_t{1} << 30, 44100, StreamDestination::FileAtOffsets, &no_cores, 1, 1},
      {std::int64_t{1} << 40, 44100, StreamDestination::FileAtOffsets, &thousand_cores, kMaxPieces, kMaxPieces},
      // One chunk after another from the start: one thread.
      {std::int64_t{1} << 30, 44100, StreamDestination::InOrder, &cores_not_to_be_asked, 1, 1},
      // Below 4 kHz a file's writing costs more than the conversion; into memory it does not.
      {std::int64_t{1} << 30, 3999, StreamDestination::FileAtOffsets, &cores_not_to_be_asked, 1, 1},
      {std::int64_t{1} << 30, 4000, StreamDestination::FileAtOffsets, &sixteen_cores, 16, 16},
      {std::int64_t{1} << 30, 1, StreamDestination::Memory, &sixteen_cores, 16, 1},
  };
  for (const SplitCase& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.length << " samples from " << c.sampleRate << " Hz, destination "
                                      << static_cast<int>(c.destination));
    EXPECT_EQ(pieces_for(c.length, c.sampleRate, c.destination, c.cores), c.pieces);
    EXPECT_EQ(most_pieces_for(c.length, c.sampleRate, c.destination, c.cores), c.most);
  }
}

}  // namespace
}  // namespace dravel
