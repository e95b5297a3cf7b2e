#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// WAV files and sample bytes built in memory, for the tests, the fuzzer's seeds and the
// benchmarks.
namespace dravel::testing {

using Bytes = std::vector<std::uint8_t>;

// Fields of a PCM WAV file to build in memory, with room for the oddities of real files.
struct WavFields {
  std::uint16_t formatTag = 1;
  std::uint16_t channels = 1;
  std::uint32_t sampleRate = 16000;
  std::uint16_t bitsPerSample = 8;
  std::optional<std::uint32_t> declaredDataSize;  // default: the size of the samples
  Bytes beforeRiff;                               // junk ahead of "RIFF"
  Bytes chunksBeforeData;                         // whole chunks between "fmt " and "data"
};

inline void append_le(Bytes& out, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline void append_text(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

inline Bytes make_wav(const WavFields& fields, const Bytes& samples) {
  Bytes out = fields.beforeRiff;
  append_text(out, "RIFF");
  append_le(out, static_cast<std::uint32_t>(36 + fields.chunksBeforeData.size() + samples.size()), 4);
  append_text(out, "WAVEfmt ");
  append_le(out, 16, 4);
  append_le(out, fields.formatTag, 2);
  append_le(out, fields.channels, 2);
  append_le(out, fields.sampleRate, 4);
  append_le(out, fields.sampleRate * fields.channels * fields.bitsPerSample / 8, 4);
  append_le(out, static_cast<std::uint32_t>(fields.channels * fields.bitsPerSample / 8), 2);
  append_le(out, fields.bitsPerSample, 2);
  out.insert(out.end(), fields.chunksBeforeData.begin(), fields.chunksBeforeData.end());
  append_text(out, "data");
  append_le(out, fields.declaredDataSize.value_or(static_cast<std::uint32_t>(samples.size())), 4);
  out.insert(out.end(), samples.begin(), samples.end());
  return out;
}

inline Bytes first_bytes(Bytes bytes, std::size_t count) {
  bytes.resize(count);
  return bytes;
}

// Bytes that look like noise, the same for the same seed on every system.
inline Bytes noise(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  for (std::uint8_t& byte : out) {
    seed = seed * 1664525U + 1013904223U;
    byte = static_cast<std::uint8_t>(seed >> 24);
  }
  return out;
}

// Little-endian bytes of 16-bit samples.
inline Bytes samples16(const std::vector<std::int16_t>& values) {
  Bytes out;
  for (const std::int16_t value : values) append_le(out, static_cast<std::uint16_t>(value), 2);
  return out;
}

}  // namespace dravel::testing
