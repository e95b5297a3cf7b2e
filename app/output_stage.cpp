#include "app/output_stage.hpp"

#include "app/platform.hpp"
#include "dsp/parallel_resampler.hpp"

namespace dravel {

RunStatus run_output_stage(FileImage image, const PcmFormat& format, const std::string& outputName) {
  const auto length = output_length_for(format.frameCount, format.sampleRate);
  if (!length) return RunStatus::NoMemory;
  auto stream = allocate_page_block(*length);
  if (!stream) return RunStatus::NoMemory;

  // The stream's bytes are two's-complement signed samples.
  const StreamView samples(reinterpret_cast<std::int8_t*>(stream->data.get()), static_cast<std::size_t>(stream->size));
  StreamProgress progress;
  hold_signals_for_new_threads();
  RunningConversion conversion = start_conversion(std::move(image), format, samples,
                                                  split_for(static_cast<std::int64_t>(samples.size())), progress);
  release_signals_held_for_new_threads();

  // Written and flushed piece by piece while later pieces are being converted; the
  // conversion lets the input go once it has read all it needs.
  const bool written = write_output(outputName, view_of(*stream), progress);
  conversion.reset();
  return written ? RunStatus::Done : RunStatus::CannotCreate;
}

}  // namespace dravel
