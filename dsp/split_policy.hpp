#pragma once

#include <cstdint>

namespace dravel {

// Four sizes tuned together, each defined where it is used:
// - kChunkSamples (dsp/chunked_resampler.hpp), 2^18 samples: what a thread converts and
//   hands on at a time; at a byte a sample, 256 KiB of output.
// - kSamplesPerThread (dsp/split_policy.cpp), 2^18 samples: the least a piece holds, so
//   that a thread is started only with at least one whole chunk to convert. It must not
//   fall below kChunkSamples, or threads would start to find no chunk left; for the same
//   reason a conversion asks for another thread only while two chunks are left.
// - kPieceSize (app/linux/piece_writes.cpp), 2 MiB: the most that one write and one flush
//   request take. It must hold a whole chunk, so that each chunk reaches the file in one
//   write and its write-back is started by one request; only the whole stream written at
//   once (the input rewritten in place) and a temporary copied to the output go in pieces.
// - kReservationPays (app/linux/output_file.cpp), 2^18 bytes: the least output for which
//   a new file's blocks are taken before its bytes, measured on its own. It is one chunk:
//   an output shorter than that is written in one write, and finds its room as it goes.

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
