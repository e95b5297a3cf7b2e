// Writes the fuzzer's seed corpus: small WAV files of every format plus the oddities
// that real files and broken writers produce.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/wav_builder.hpp"

namespace {

using dravel::testing::Bytes;
using dravel::testing::make_wav;
using dravel::testing::WavFields;

// 37 is odd, so the byte sequence runs through all 256 values before it repeats: 11, 48, 85, and
// so on, with 270 wrapping to 14.
Bytes ramp(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: make_seed_corpus DIRECTORY\n");
    return 2;
  }
  const std::filesystem::path directory = argv[1];
  // Missing parents are created too, and an existing directory is accepted, so a rerun overwrites
  // files of the same name.
  std::filesystem::create_directories(directory);
  int written = 0;
  const auto save = [&](const std::string& name, const Bytes& bytes) {
    std::ofstream out(directory / (name + ".wav"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ++written;
  };

  // 2 channel counts, 2 widths and 6 rates give 24 files; 600 bytes divide evenly into frames of
  // 1, 2 or 4 bytes.
  for (const std::uint16_t channels : {std::uint16_t{1}, std::uint16_t{2}}) {
    for (const std::uint16_t bits : {std::uint16_t{8}, std::uint16_t{16}}) {
      for (const std::uint32_t rate : {8000u, 11025u, 16000u, 22050u, 44100u, 48000u}) {
        save("pcm_" + std::to_string(channels) + "ch_" + std::to_string(bits) + "bit_" + std::to_string(rate),
             make_wav({.channels = channels, .sampleRate = rate, .bitsPerSample = bits}, ramp(600)));
      }
    }
  }
  // The little-endian size 12 covers INFO, INAM and INAM's own zero length, not the 8-byte chunk
  // header.
  const Bytes listChunk = {'L', 'I', 'S', 'T', 12, 0, 0, 0, 'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 0, 0, 0, 0};
  save("list_before_data", make_wav({.sampleRate = 22050, .chunksBeforeData = listChunk}, ramp(300)));
  // 0x7FFFF000 still fits a signed 32-bit size, while 0xFFFFFFFF would read as -1; only 400 bytes
  // follow either.
  save("placeholder_7ffff000",
       make_wav({.sampleRate = 22050, .bitsPerSample = 16, .declaredDataSize = 0x7FFFF000}, ramp(400)));
  save("placeholder_ffffffff", make_wav({.channels = 2, .declaredDataSize = 0xFFFFFFFF}, ramp(400)));
  save("zero_channels", make_wav({.channels = 0}, ramp(64)));
  save("rate_0", make_wav({.sampleRate = 0}, ramp(64)));
  save("rate_1", make_wav({.sampleRate = 1}, ramp(8)));
  save("empty_data", make_wav({}, {}));
  // Format tag 3 is IEEE float in WAV, where integer PCM is 1.
  save("float", make_wav({.formatTag = 3, .bitsPerSample = 32}, ramp(64)));
  const Bytes whole = make_wav({.channels = 2, .bitsPerSample = 16}, ramp(64));
  // In a plain 44-byte header these cuts fall after RIFF, after WAVE, after the fmt chunk's
  // header, inside its body, inside the data tag and inside the data size.
  for (const std::size_t cut : {4u, 12u, 20u, 30u, 38u, 42u}) {
    save("truncated_" + std::to_string(cut), dravel::testing::first_bytes(whole, cut));
  }
  // 24 format files, 8 oddities and 6 truncations make 38.
  std::printf("wrote %d seed inputs\n", written);
  return 0;
}
