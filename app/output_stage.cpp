#include "app/output_stage.hpp"

#include "app/page_block.hpp"
#include "dsp/chunked_resampler.hpp"
#include "dsp/parallel_resampler.hpp"

namespace dravel {

namespace {

// Below this input rate every frame becomes more than four output samples, converting costs
// less than writing what it gives, and the system writes one file's pages one writer at a
// time: threads would only queue up at the file (at 1 Hz, 15 threads take 1.4 times as long
// as one).
constexpr std::int32_t kCheapConversionRate = 4000;

bool write_chunk(void* output, std::int64_t offset, std::span<const std::int8_t> chunk) {
  // The stream's bytes are two's-complement signed samples.
  const ByteView bytes(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
  return write_output_at(*static_cast<OutputFile*>(output), offset, bytes);
}

// The whole stream in memory first, for an output that takes it in one write.
RunStatus convert_then_write(FileImage image, const PcmFormat& format, std::int32_t length, OutputFile& output) {
  auto stream = allocate_page_block(length);
  if (!stream) return RunStatus::NoMemory;
  const ChunkSink intoMemory{.memory = reinterpret_cast<std::int8_t*>(stream->data.get())};
  resample_in_chunks(view_of(image), format, length, pieces_for(length, usable_cores()), kChunkSamples, intoMemory);
  image = {};  // the input is let go before a byte of it is overwritten
  return write_output_at(output, 0, view_of(*stream)) ? RunStatus::Done : RunStatus::CannotCreate;
}

}  // namespace

RunStatus run_output_stage(FileImage image, const FileIdentity& input, const PcmFormat& format,
                           const std::string& outputName) {
  const auto length = output_length_for(format.frameCount, format.sampleRate);
  if (!length) return RunStatus::NoMemory;
  OpenOutput output = open_output(outputName, *length, input);
  if (!output) return RunStatus::CannotCreate;

  switch (output_order(*output)) {
    case OutputOrder::AllAtOnce:
      if (const RunStatus converted = convert_then_write(std::move(image), format, *length, *output);
          converted != RunStatus::Done) {
        return converted;
      }
      break;
    case OutputOrder::AnyOrder:
    case OutputOrder::InOrder: {
      // A short stream is not split, and the run does not even ask how many cores it has.
      const bool split = output_order(*output) == OutputOrder::AnyOrder && format.sampleRate >= kCheapConversionRate &&
                         pieces_for(*length, kMaxPieces) > 1;
      const int pieces = split ? pieces_for(*length, usable_cores()) : 1;
      switch (resample_in_chunks(view_of(image), format, *length, pieces, kChunkSamples,
                                 ChunkSink{&write_chunk, output.get()})) {
        case ChunkedOutcome::Done:
          break;
        case ChunkedOutcome::NoMemory:
          return RunStatus::NoMemory;
        case ChunkedOutcome::SinkRefused:
          return RunStatus::CannotCreate;
      }
      image = {};
      break;
    }
  }
  return finish_output(std::move(output)) ? RunStatus::Done : RunStatus::CannotCreate;
}

}  // namespace dravel
