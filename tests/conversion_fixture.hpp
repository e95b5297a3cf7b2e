#pragma once

#include <cstdint>
#include <vector>

#include "core/pcm_format.hpp"
#include "tools/wav_builder.hpp"
#include "wav/wav_header.hpp"

namespace dravel::testing {

// A decoded in-memory WAV image, ready for the conversion functions.
struct DecodedWav {
  Bytes image;
  PcmFormat format;
};

inline DecodedWav decoded(const WavFields& fields, const Bytes& samples) {
  DecodedWav wav{make_wav(fields, samples), {}};
  wav.format = decode_wav_header(wav.image).format;
  return wav;
}

// 8-bit mono frames holding the given signed values.
inline Bytes values8(const std::vector<int>& values) {
  Bytes out;
  for (const int value : values) out.push_back(static_cast<std::uint8_t>(value + 128));
  return out;
}

}  // namespace dravel::testing
