#include "dsp/parallel_resampler.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "dsp/fast_resampler.hpp"

namespace dravel {

namespace {

// A chunk takes longer to convert than a thread takes to start; a stream of one chunk is
// converted on the calling thread alone.
constexpr std::int64_t kChunkSamples = std::int64_t{1} << 18;

}  // namespace

struct Conversion {
  ByteView image;
  FileImage ownedImage;  // released by the last thread to finish
  PcmFormat format;
  StreamView out;
  std::int64_t chunkSamples = 0;
  std::int64_t chunks = 0;
  StreamProgress* progress = nullptr;

  std::atomic<std::int64_t> nextChunk{0};
  std::atomic<int> working{0};  // threads still converting, and the one that started them

  std::mutex doneLock;
  std::vector<bool> done;        // under doneLock: which chunks are converted
  std::int64_t finalChunks = 0;  // under doneLock: chunks converted from the start on

  // Declared last, so that the threads are joined before anything they use goes away.
  std::vector<std::jthread> threads;
};

namespace {

// Records a converted chunk and moves the final part of the stream past every chunk
// converted from the start on.
void chunk_converted(Conversion& conversion, std::int64_t chunk) {
  const std::lock_guard lock(conversion.doneLock);
  conversion.done[static_cast<std::size_t>(chunk)] = true;
  const std::int64_t before = conversion.finalChunks;
  while (conversion.finalChunks < conversion.chunks &&
         conversion.done[static_cast<std::size_t>(conversion.finalChunks)]) {
    ++conversion.finalChunks;
  }
  if (conversion.finalChunks == before) return;
  const auto length = static_cast<std::int64_t>(conversion.out.size());
  mark_final(*conversion.progress,
             static_cast<std::size_t>(std::min(length, conversion.finalChunks * conversion.chunkSamples)));
}

void leave(Conversion& conversion) {
  if (conversion.working.fetch_sub(1, std::memory_order_acq_rel) == 1) conversion.ownedImage = {};
}

// One thread's share: the next chunk in stream order, until none is left or it is told to stop.
void convert_chunks(Conversion& conversion, const std::stop_token& stop) {
  const auto length = static_cast<std::int64_t>(conversion.out.size());
  while (!stop.stop_requested()) {
    const std::int64_t chunk = conversion.nextChunk.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= conversion.chunks) break;
    const std::int64_t first = chunk * conversion.chunkSamples;
    const std::int64_t count = std::min(conversion.chunkSamples, length - first);
    resample_range_fast(conversion.image, conversion.format, first,
                        conversion.out.subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(count)));
    chunk_converted(conversion, chunk);
  }
  leave(conversion);
}

RunningConversion start(ByteView image, FileImage ownedImage, const PcmFormat& format, StreamView out, Split split,
                        StreamProgress& progress) {
  RunningConversion conversion(new Conversion);
  conversion->image = image;
  conversion->ownedImage = std::move(ownedImage);
  conversion->format = format;
  conversion->out = out;
  conversion->progress = &progress;
  const auto length = static_cast<std::int64_t>(out.size());
  conversion->chunkSamples = std::max<std::int64_t>(split.chunkSamples, 1);
  conversion->chunks = (length + conversion->chunkSamples - 1) / conversion->chunkSamples;
  conversion->done.resize(static_cast<std::size_t>(conversion->chunks));

  const auto threads = static_cast<std::size_t>(std::clamp<std::int64_t>(split.threads, 0, conversion->chunks));
  conversion->working.store(static_cast<int>(threads) + 1);
  conversion->threads.reserve(threads);
  for (std::size_t started = 0; started < threads; ++started) {
    try {
      conversion->threads.emplace_back(
          [raw = conversion.get()](const std::stop_token& stop) { convert_chunks(*raw, stop); });
    } catch (const std::system_error&) {
      // No more threads to be had: those running, or this one, do the rest.
      conversion->working.fetch_sub(static_cast<int>(threads - started));
      break;
    }
  }
  if (conversion->threads.empty()) {
    convert_chunks(*conversion, std::stop_token{});
  } else {
    leave(*conversion);
  }
  return conversion;
}

}  // namespace

void ConversionEnd::operator()(Conversion* conversion) const {
  for (std::jthread& thread : conversion->threads) thread.request_stop();
  delete conversion;
}

Split split_for(std::int64_t length) {
  if (length < 2 * kChunkSamples) return {0, kChunkSamples};
  const std::int64_t cores = std::max(1U, std::thread::hardware_concurrency());
  return {static_cast<int>(std::min(cores, (length + kChunkSamples - 1) / kChunkSamples)), kChunkSamples};
}

RunningConversion start_conversion(FileImage image, const PcmFormat& format, StreamView out, Split split,
                                   StreamProgress& progress) {
  const ByteView view = view_of(image);
  return start(view, std::move(image), format, out, split, progress);
}

void resample_to_stream_split(ByteView image, const PcmFormat& format, StreamView out, Split split) {
  StreamProgress progress;
  const RunningConversion conversion = start(image, {}, format, out, split, progress);
  wait_until_final(progress, out.size());
}

}  // namespace dravel
