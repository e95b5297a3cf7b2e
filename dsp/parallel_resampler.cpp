#include "dsp/parallel_resampler.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>
#include <thread>

#include "dsp/fast_resampler.hpp"

namespace dravel {

namespace {

// A piece shorter than this takes less time to convert than a thread takes to start.
constexpr std::int64_t kSamplesPerThread = std::int64_t{1} << 18;

}  // namespace

void resample_to_stream_in_pieces(ByteView image, const PcmFormat& format, StreamView out, int pieces) {
  pieces = std::clamp(pieces, 1, kMaxPieces);
  const auto length = static_cast<std::int64_t>(out.size());
  const auto start_of = [&](int piece) { return static_cast<std::size_t>(length * piece / pieces); };
  // Every piece starts from the exact position the whole stream reaches there, so the
  // split cannot change a byte. The threads are joined when `helpers` goes out of scope.
  std::array<std::jthread, kMaxPieces - 1> helpers;
  for (int piece = 1; piece < pieces; ++piece) {
    const std::size_t first = start_of(piece);
    const StreamView part = out.subspan(first, start_of(piece + 1) - first);
    try {
      helpers[static_cast<std::size_t>(piece - 1)] =
          std::jthread(resample_range_fast, image, format, static_cast<std::int64_t>(first), part);
    } catch (const std::system_error&) {
      // No thread to be had: the piece is converted here instead.
      resample_range_fast(image, format, static_cast<std::int64_t>(first), part);
    }
  }
  resample_range_fast(image, format, 0, out.first(start_of(1)));
}

void resample_to_stream_parallel(ByteView image, const PcmFormat& format, StreamView out) {
  const std::int64_t worth = static_cast<std::int64_t>(out.size()) / kSamplesPerThread;
  if (worth < 2) {
    resample_to_stream_fast(image, format, out);
    return;
  }
  const std::int64_t cores = std::max(1U, std::thread::hardware_concurrency());
  resample_to_stream_in_pieces(image, format, out,
                               static_cast<int>(std::min({worth, cores, std::int64_t{kMaxPieces}})));
}

}  // namespace dravel
