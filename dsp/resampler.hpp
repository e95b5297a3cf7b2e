#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/byte_view.hpp"
#include "core/pcm_format.hpp"

namespace dravel {

inline constexpr std::int32_t kTargetRate = 16000;
inline constexpr std::int32_t kOutputBlock = 256;
inline constexpr std::int32_t kQuantisationDivisor = 4;

using StreamView = std::span<std::int8_t>;

// Length of the output stream: the next multiple of kOutputBlock strictly above the
// converted duration. Nothing when that length does not fit a signed 32-bit count.
std::optional<std::int32_t> output_length_for(std::int32_t frameCount, std::int32_t sampleRate);

// Input frames advanced per output sample.
float step_for(std::int32_t sampleRate);

// Mono 8-bit value (-128..127) of frame k; indices past the end read the last frame.
// Needs frameCount >= 1.
std::int32_t fetch_frame(ByteView image, const PcmFormat& format, std::int64_t k);

// One output sample at position `pos`, interpolated between the frames around it.
std::int8_t sample_at(ByteView image, const PcmFormat& format, float pos);

// Fills every byte of `out`, one sample at a time: the readable reference conversion.
void resample_to_stream(ByteView image, const PcmFormat& format, StreamView out);

}  // namespace dravel
