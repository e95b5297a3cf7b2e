#pragma once

#include <cstdint>

namespace dravel {

struct PcmFormat {
  std::int32_t channels = 0;       // 1 or 2
  std::int32_t sampleRate = 0;     // Hz, as stored in the file; 0 is allowed
  std::int32_t bitsPerSample = 0;  // 8 or 16
  std::int32_t dataOffset = 0;     // offset of the first sample byte in the image
  std::int32_t frameCount = 0;     // whole frames that are both declared and present
};

inline std::int32_t frame_size_of(const PcmFormat& format) { return format.bitsPerSample / 8 * format.channels; }

}  // namespace dravel
