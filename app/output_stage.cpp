/*
 * Sizes the stream, opens the output and lets its order pick one of two paths: chunks written
 * through write_chunk as they are converted, or the whole stream built in memory and written once.
 * On success both paths let go of the input image before finish_output puts the stream at its
 * name. An early return after the open drops the output unfinished.
 */
#include "app/output_stage.hpp"

#include "app/page_block.hpp"
#include "dsp/chunked_resampler.hpp"
#include "dsp/split_policy.hpp"

namespace dravel {

namespace {

// The cast back from void* is unchecked, so `output` must be the OutputFile put into the same
// ChunkSink. Under AnyOrder several threads may call this at once.
bool write_chunk(void* output, std::int64_t offset, std::span<const std::int8_t> chunk) {
  // The stream's bytes are two's-complement signed samples.
  const ByteView bytes(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
  return write_output_at(*static_cast<OutputFile*>(output), offset, bytes);
}

StreamDestination destination_of(OutputOrder order) {
  switch (order) {
    case OutputOrder::AnyOrder:
      return StreamDestination::FileAtOffsets;
    case OutputOrder::InOrder:
      return StreamDestination::InOrder;
    case OutputOrder::AllAtOnce:
      return StreamDestination::Memory;
  }
  // Only a value outside the enumeration gets here.
  return StreamDestination::InOrder;
}

// A refused sink means write_chunk returned false, which is reported like an output that could not
// be created.
RunStatus status_of(ChunkedOutcome outcome) {
  switch (outcome) {
    case ChunkedOutcome::Done:
      return RunStatus::Done;
    case ChunkedOutcome::NoMemory:
      return RunStatus::NoMemory;
    case ChunkedOutcome::SinkRefused:
      return RunStatus::CannotCreate;
  }
  return RunStatus::CannotCreate;
}

// The whole stream in memory first, for an output that takes it in one write.
RunStatus convert_then_write(FileImage image, const PcmFormat& format, std::int32_t length, int pieces,
                             OutputFile& output) {
  // Until the image is let go below, the input and the whole stream are held together.
  auto stream = allocate_page_block(length);
  if (!stream) return RunStatus::NoMemory;
  const StreamView samples(reinterpret_cast<std::int8_t*>(stream->data.get()), static_cast<std::size_t>(length));
  if (const RunStatus converted = status_of(resample_to_stream_in_pieces(view_of(image), format, samples, pieces));
      converted != RunStatus::Done) {
    return converted;
  }
  image = {};  // the input is let go before a byte of it is overwritten
  return write_output_at(output, 0, view_of(*stream)) ? RunStatus::Done : RunStatus::CannotCreate;
}

}  // namespace

RunStatus run_output_stage(FileImage image, const FileIdentity& input, const PcmFormat& format,
                           const std::string& outputName) {
  // Settled before the open, so a stream without a valid length never touches the output.
  const auto length = output_length_for(format.frameCount, format.sampleRate);
  if (!length) return RunStatus::NoMemory;
  OpenOutput output = open_output(outputName, *length, input);
  if (!output) return RunStatus::CannotCreate;

  const OutputOrder order = output_order(*output);
  const StreamDestination destination = destination_of(order);
  // usable_cores goes in uncalled: the cores are counted only if the split policy asks.
  const int pieces = pieces_for(*length, format.sampleRate, destination, &usable_cores);
  // A run started beside others takes up the cores they leave as they finish.
  const MoreThreads more{most_pieces_for(*length, format.sampleRate, destination, &most_cores), &core_left_idle};
  if (order == OutputOrder::AllAtOnce) {
    if (const RunStatus written = convert_then_write(std::move(image), format, *length, pieces, *output);
        written != RunStatus::Done) {
      return written;
    }
  } else {
    if (const RunStatus converted = status_of(resample_in_chunks(view_of(image), format, *length, pieces, kChunkSamples,
                                                                 ChunkSink{&write_chunk, output.get()}, more));
        converted != RunStatus::Done) {
      return converted;
    }
    image = {};
  }
  // This also fails for an earlier failed write. Ownership moves into the call, so `output` is
  // empty afterwards.
  return finish_output(std::move(output)) ? RunStatus::Done : RunStatus::CannotCreate;
}

}  // namespace dravel
