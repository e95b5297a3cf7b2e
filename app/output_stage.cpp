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
  resample_to_stream_parallel(view_of(image), format, samples);
  image = {};  // the input is let go before the output file is touched

  return write_output(outputName, view_of(*stream)) ? RunStatus::Done : RunStatus::CannotCreate;
}

}  // namespace dravel
