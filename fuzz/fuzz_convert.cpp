// Header scan, output length and the whole conversion on arbitrary bytes, in memory.
// The scan of the file's first bytes, where they decide it, must be the whole file's, and
// letting go of the bytes it has searched must change nothing.
// The reference, the fast path on every kernel this processor runs, the stream split into
// pieces on threads, and those pieces converted in chunks and handed on as a run writes
// them must agree byte for byte; the sanitizers catch any read outside the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/chunked_resampler.hpp"
#include "dsp/fast_resampler.hpp"
#include "wav/wav_header.hpp"

namespace {

// Keeps each input fast: a tiny rate can stretch a few frames into a stream of gigabytes.
constexpr std::int32_t kLargestStreamConverted = 1 << 20;
// The split is forced into 2 to 9 pieces, chosen by the input, so that its points fall
// anywhere in the stream.
constexpr std::size_t kPieceChoices = 8;
// Chunks of 1 to 4099 samples, also chosen by the input, so that chunk boundaries fall
// anywhere too.
constexpr std::size_t kChunkChoices = 4099;

bool any_core_idle(int /*threads*/) { return true; }

bool same_scan(const dravel::HeaderScan& a, const dravel::HeaderScan& b) {
  if (a.status != b.status) return false;
  if (a.status != dravel::HeaderStatus::Ok) return true;
  return a.format.channels == b.format.channels && a.format.sampleRate == b.format.sampleRate &&
         a.format.bitsPerSample == b.format.bitsPerSample && a.format.dataOffset == b.format.dataOffset &&
         a.format.frameCount == b.format.frameCount;
}

}  // namespace

// The entry point libFuzzer calls, named by libFuzzer.
// NOLINTNEXTLINE(readability-identifier-naming)
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const dravel::ByteView image(data, size);
  const dravel::HeaderScan scan = dravel::decode_wav_header(image);
  // Fed in a few pieces, the bytes the scan has searched let go after each, the scan once
  // decided is the whole file's, as the scan of the bytes from the first on is.
  const auto total = static_cast<std::int64_t>(size);
  dravel::ArrivingHeader header;
  const std::size_t piece = std::max<std::size_t>(1, size / 8) + (size == 0 ? 0 : data[0] % 17);
  for (std::size_t arrived = 0; arrived < size;) {
    const std::size_t next = std::min(size, arrived + piece);
    header.held.insert(header.held.end(), data + arrived, data + next);
    arrived = next;
    dravel::let_go_of_searched(header, total);
    const auto fromPieces = dravel::decode_wav_header_prefix(dravel::bytes_of(header, total));
    const auto fromFirst = dravel::decode_wav_header_prefix({.held = image.first(arrived), .total = total});
    if (fromPieces.has_value() != fromFirst.has_value() || (fromPieces && !same_scan(*fromPieces, scan)) ||
        (fromFirst && !same_scan(*fromFirst, scan)) || (arrived == size && !fromPieces)) {
      __builtin_trap();
    }
  }
  if (scan.status != dravel::HeaderStatus::Ok) return 0;

  const dravel::PcmFormat& format = scan.format;
  const std::int64_t dataEnd =
      std::int64_t{format.dataOffset} + std::int64_t{format.frameCount} * dravel::frame_size_of(format);
  if (format.frameCount < 0 || format.sampleRate < 0 || dataEnd > static_cast<std::int64_t>(size)) {
    __builtin_trap();
  }

  const auto length = dravel::output_length_for(format.frameCount, format.sampleRate);
  if (!length || *length > kLargestStreamConverted) return 0;
  if (*length < dravel::kOutputBlock || *length % dravel::kOutputBlock != 0) __builtin_trap();

  std::vector<std::int8_t> reference(static_cast<std::size_t>(*length));
  dravel::resample_to_stream(image, format, reference);
  for (const std::int8_t sample : reference) {
    if (sample < -32 || sample > 31) __builtin_trap();
  }
  std::vector<std::int8_t> fast(reference.size());
  for (const dravel::Kernel* kernel : dravel::kernels_built()) {
    if (!kernel->runsHere()) continue;
    dravel::resample_to_stream_fast(image, format, fast, *kernel);
    if (reference != fast) __builtin_trap();
  }
  std::vector<std::int8_t> pieces(reference.size());
  if (dravel::resample_to_stream_in_pieces(image, format, pieces, 2 + static_cast<int>(size % kPieceChoices)) !=
          dravel::ChunkedOutcome::Done ||
      reference != pieces) {
    __builtin_trap();
  }
  std::vector<std::int8_t> chunks(reference.size());
  // Every other input takes on threads while converting, as a run beside others does.
  const dravel::MoreThreads more{4, size % 2 == 0 ? &any_core_idle : nullptr};
  const auto outcome =
      dravel::resample_in_chunks(image, format, *length, 1 + static_cast<int>(size % 3),
                                 1 + (size * 31 + data[size / 2]) % kChunkChoices, dravel::memory_sink(chunks), more);
  if (outcome != dravel::ChunkedOutcome::Done || reference != chunks) __builtin_trap();
  return 0;
}
