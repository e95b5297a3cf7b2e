#pragma once

#include <cstdint>

namespace dravel {

// Where a converted stream goes, as far as splitting it is concerned.
enum class StreamDestination {
  Memory,         // the whole stream into memory, written afterwards
  FileAtOffsets,  // a file that takes the chunks at their offsets, from several threads
  InOrder,        // a sink that takes the chunks one after another from the start
};

// How many contiguous pieces a stream of `length` samples at input rate `sampleRate` is
// converted in, each on a thread of its own: one for a stream too short for a thread to
// pay off, for a sink that takes its chunks in order, and for a file written from a rate
// whose conversion costs less than the writing; else one per usable core, at most
// kMaxPieces. `usableCores` is asked only when the stream is worth splitting.
int pieces_for(std::int64_t length, std::int32_t sampleRate, StreamDestination destination, int (*usableCores)());

// The most pieces a stream written to a file at offsets may grow to while it is converted,
// as cores fall idle: as pieces_for, with the cores the run may use however busy they are
// (`mostCores`); one for any other destination. `mostCores` is asked only when the stream
// is worth splitting.
int most_pieces_for(std::int64_t length, std::int32_t sampleRate, StreamDestination destination, int (*mostCores)());

}  // namespace dravel
