#include "dsp/chunked_resampler.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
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
  std::int64_t length;
  std::int64_t chunkSamples;
  ChunkSink sink;
  std::atomic<std::int64_t> nextChunk{0};
  std::atomic<int> outcome{static_cast<int>(ChunkedOutcome::Done)};

  bool going() const { return outcome.load(std::memory_order_relaxed) == static_cast<int>(ChunkedOutcome::Done); }
  void fail(ChunkedOutcome why) {
    int done = static_cast<int>(ChunkedOutcome::Done);
    outcome.compare_exchange_strong(done, static_cast<int>(why));
  }
  std::int64_t chunks_left() const {
    const std::int64_t chunks = (length + chunkSamples - 1) / chunkSamples;
    return std::max<std::int64_t>(chunks - nextChunk.load(std::memory_order_relaxed), 0);
  }
};

constexpr std::int64_t kNone = -1;

// Converts chunk `taken` (when it is not kNone), then the chunks nobody has taken yet, one
// after another, calling afterEach() after each, until none is left or one was refused.
template <typename AfterEach>
void convert_chunks(Shared& shared, std::int64_t taken, AfterEach afterEach) {
  const auto room = static_cast<std::size_t>(std::min(shared.length, shared.chunkSamples));
  const std::unique_ptr<std::int8_t[]> buffer(new (std::nothrow) std::int8_t[room]);
  if (!buffer) {
    shared.fail(ChunkedOutcome::NoMemory);
    return;
  }
  for (; shared.going(); taken = kNone) {
    if (taken == kNone) taken = shared.nextChunk.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t first = taken * shared.chunkSamples;
    if (first >= shared.length) return;
    const auto size = static_cast<std::size_t>(std::min<std::int64_t>(shared.length - first, shared.chunkSamples));
    const StreamView chunk(buffer.get(), size);
    resample_range_fast(shared.image, *shared.format, first, chunk);
    if (!shared.sink.write(shared.sink.context, first, chunk)) shared.fail(ChunkedOutcome::SinkRefused);
    afterEach();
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
                                  std::size_t chunkSamples, ChunkSink sink, MoreThreads more) {
  if (length <= 0) return ChunkedOutcome::Done;
  Shared shared{image, &format, length, static_cast<std::int64_t>(std::max<std::size_t>(chunkSamples, 1)), sink};
  const int most = std::clamp(std::max(pieces, more.most), 1, kMaxPieces);
  std::array<std::jthread, kMaxPieces - 1> helpers;
  int threads = 1;
  bool threadsToBeHad = true;
  const auto addHelper = [&] {
    try {
      helpers[static_cast<std::size_t>(threads - 1)] =
          std::jthread([&shared] { convert_chunks(shared, kNone, [] {}); });
      ++threads;
    } catch (const std::system_error&) {
      threadsToBeHad = false;  // the chunks are converted by the threads there are
    }
  };
  // The first chunk is the calling thread's, whatever the others take meanwhile.
  shared.nextChunk.store(1);
  while (threads < std::clamp(pieces, 1, kMaxPieces) && threadsToBeHad) addHelper();
  // Asking reads the system's files: 12 to 22 µs with every CPU the run's, 190 µs with only
  // some and a dozen runs beside it, half as long as converting a chunk on one thread. So it
  // is asked after the first chunk, then again only once the thread has converted for
  // kConvertingPerAsk times as long as the last answer took.
  constexpr int kConvertingPerAsk = 50;
  using Clock = std::chrono::steady_clock;
  Clock::time_point nextAsk = Clock::time_point::min();
  convert_chunks(shared, 0, [&] {
    // After a refusal or a lack of memory no chunk is converted that a new thread could take.
    if (more.coreIdle == nullptr || !threadsToBeHad || threads >= most || !shared.going() || shared.chunks_left() < 2) {
      return;
    }
    const Clock::time_point asked = Clock::now();
    if (asked < nextAsk) return;
    const bool idle = more.coreIdle(threads);
    const Clock::duration asking = Clock::now() - asked;
    if (idle) addHelper();
    // The converting that spaces the asks starts once a new thread has started: the time a
    // thread takes to start is neither asking nor converting.
    nextAsk = Clock::now() + asking * kConvertingPerAsk;
  });
  // Every chunk is in before the outcome is read.
  for (std::jthread& helper : helpers) {
    if (helper.joinable()) helper.join();
  }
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
