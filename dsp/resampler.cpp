#include "dsp/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dravel {

std::optional<std::int32_t> output_length_for(std::int32_t frameCount, std::int32_t sampleRate) {
  const double duration = static_cast<double>(frameCount) / static_cast<double>(sampleRate) * kTargetRate;
  // A rate of 0 gives infinity (or NaN for no frames): that is no duration at all.
  const double samples = std::isfinite(duration) ? std::trunc(duration) : 0.0;
  const double blocks = std::floor(samples / kOutputBlock) + 1;
  const double length = blocks * kOutputBlock;
  if (!(length >= 0) || length > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(length);
}

float step_for(std::int32_t sampleRate) { return static_cast<float>(static_cast<double>(sampleRate) / kTargetRate); }

std::int32_t fetch_frame(ByteView image, const PcmFormat& format, std::int64_t k) {
  k = std::min<std::int64_t>(k, format.frameCount - 1);
  auto offset = static_cast<std::size_t>(format.dataOffset + k * frame_size_of(format));
  std::int32_t sum = 0;
  for (std::int32_t channel = 0; channel < format.channels; ++channel) {
    if (format.bitsPerSample == 8) {
      sum += image[offset] - 128;
      offset += 1;
    } else {
      // The high byte of the little-endian sample; the low byte is dropped, not rounded.
      sum += static_cast<std::int8_t>(image[offset + 1]);
      offset += 2;
    }
  }
  return sum / format.channels;
}

std::int8_t sample_at(ByteView image, const PcmFormat& format, float pos) {
  const auto index = static_cast<std::int64_t>(pos);
  const std::int32_t lower = fetch_frame(image, format, index);
  const std::int32_t upper = fetch_frame(image, format, index + 1);
  const double frac = static_cast<double>(pos) - std::floor(static_cast<double>(pos));
  // Rounding this product to binary32 is part of the stream's definition: with equal
  // neighbours it can leave the sum a hair short of the sample and change the byte.
  const auto weightedUpper = static_cast<float>(frac * upper);
  const double value = (1.0 - frac) * lower + static_cast<double>(weightedUpper);
  return static_cast<std::int8_t>(static_cast<std::int32_t>(value) / kQuantisationDivisor);
}

void resample_to_stream(ByteView image, const PcmFormat& format, StreamView out) {
  if (format.frameCount < 1) {
    std::fill(out.begin(), out.end(), std::int8_t{0});
    return;
  }
  const float step = step_for(format.sampleRate);
  // The position must stay binary32 and advance only by repeated binary32 addition:
  // its rounding (and, on long inputs, its stalling) is part of the stored output.
  float pos = 0.0F;
  for (std::int8_t& sample : out) {
    sample = sample_at(image, format, pos);
    pos += step;
  }
}

}  // namespace dravel
