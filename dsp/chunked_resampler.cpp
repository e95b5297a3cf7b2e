#include "dsp/chunked_resampler.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "dsp/fast_resampler.hpp"

namespace dravel {

namespace {

struct Shared {
  ByteView image;
  const PcmFormat* format;
  std::size_t chunkSamples;
  ChunkSink sink;
  std::atomic<int> outcome{static_cast<int>(ChunkedOutcome::Done)};

  bool going() const { return outcome.load(std::memory_order_relaxed) == static_cast<int>(ChunkedOutcome::Done); }
  void fail(ChunkedOutcome why) {
    int done = static_cast<int>(ChunkedOutcome::Done);
    outcome.compare_exchange_strong(done, static_cast<int>(why));
  }
};

// Converts samples first .. last - 1, one chunk after another.
void convert_piece(Shared& shared, std::int64_t first, std::int64_t last) {
  if (first >= last) return;
  const auto room =
      static_cast<std::size_t>(std::min<std::int64_t>(last - first, static_cast<std::int64_t>(shared.chunkSamples)));
  const std::unique_ptr<std::int8_t[]> buffer(new (std::nothrow) std::int8_t[room]);
  if (!buffer) {
    shared.fail(ChunkedOutcome::NoMemory);
    return;
  }
  for (std::int64_t offset = first; offset < last && shared.going();) {
    const auto size = static_cast<std::size_t>(std::min<std::int64_t>(last - offset, static_cast<std::int64_t>(room)));
    const StreamView chunk(buffer.get(), size);
    resample_range_fast(shared.image, *shared.format, offset, chunk);
    if (!shared.sink.write(shared.sink.context, offset, chunk)) shared.fail(ChunkedOutcome::SinkRefused);
    offset += static_cast<std::int64_t>(size);
  }
}

// Calls convert(first, last) for `pieces` contiguous ranges of samples 0 .. length - 1 side
// by side: the calling thread converts the first, a thread of its own each of the others.
template <typename Convert>
void in_pieces(std::int64_t length, int pieces, Convert convert) {
  pieces = std::clamp(pieces, 1, kMaxPieces);
  const auto startOf = [&](int piece) { return length * piece / pieces; };
  // The threads are joined when `helpers` goes out of scope.
  std::array<std::jthread, kMaxPieces - 1> helpers;
  for (int piece = 1; piece < pieces; ++piece) {
    try {
      helpers[static_cast<std::size_t>(piece - 1)] = std::jthread(convert, startOf(piece), startOf(piece + 1));
    } catch (const std::system_error&) {
      // No thread to be had: the piece is converted here instead.
      convert(startOf(piece), startOf(piece + 1));
    }
  }
  convert(0, startOf(1));
}

bool copy_into_memory(void* stream, std::int64_t offset, std::span<const std::int8_t> chunk) {
  std::copy(chunk.begin(), chunk.end(), static_cast<std::int8_t*>(stream) + offset);
  return true;
}

}  // namespace

ChunkSink memory_sink(StreamView stream) { return {&copy_into_memory, stream.data()}; }

ChunkedOutcome resample_in_chunks(ByteView image, const PcmFormat& format, std::int64_t length, int pieces,
                                  std::size_t chunkSamples, ChunkSink sink) {
  Shared shared{image, &format, std::max<std::size_t>(chunkSamples, 1), sink};
  in_pieces(length, pieces, [&shared](std::int64_t first, std::int64_t last) { convert_piece(shared, first, last); });
  return static_cast<ChunkedOutcome>(shared.outcome.load());
}

ChunkedOutcome resample_to_stream_in_pieces(ByteView image, const PcmFormat& format, StreamView out, int pieces) {
  // Straight into the stream: no chunk buffer, nothing to copy, nothing to refuse.
  in_pieces(static_cast<std::int64_t>(out.size()), pieces, [&](std::int64_t first, std::int64_t last) {
    if (first < last) {
      resample_range_fast(image, format, first,
                          out.subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first)));
    }
  });
  return ChunkedOutcome::Done;
}

}  // namespace dravel
