// Checksums of whole outputs, taken from a build whose bytes users already keep: any
// change to a stored output fails here, whichever step of the conversion it comes from,
// even when the fast path and the reference loop change together.
#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <span>
#include <utility>

#include "app/output_stage.hpp"
#include "app/platform.hpp"
#include "tests/binary_runner.hpp"
#include "tools/wav_builder.hpp"
#include "wav/wav_header.hpp"

namespace dravel {
namespace {

using namespace dravel::testing;

// FNV-1a, 64 bits.
std::uint64_t checksum_of(std::span<const std::uint8_t> bytes) {
  std::uint64_t hash = 0xcbf29ce484222325U;
  for (const std::uint8_t byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3U;
  }
  return hash;
}

// A chirp shaped as tools/make_wav shapes it (from 100 Hz rising by 400 Hz per second,
// left channel at 4/5 of full scale, right at 3/5), but as a triangle wave computed in
// integers alone, so that the input is the same on every system and C library.
Bytes chirp(const WavFields& fields, std::int64_t frames) {
  const std::int64_t rate = fields.sampleRate;
  Bytes samples;
  samples.reserve(static_cast<std::size_t>(frames * fields.channels * fields.bitsPerSample / 8));
  std::uint32_t phase = 0;
  for (std::int64_t frame = 0; frame < frames; ++frame) {
    const std::int64_t hertz = 100 + 400 * (frame % (10 * rate)) / rate;
    phase += static_cast<std::uint32_t>((hertz << 32) / rate);
    const std::int32_t ramp = static_cast<std::int32_t>(phase >> 16);                // 0..65535
    const std::int32_t triangle = (ramp < 32768 ? ramp : 65535 - ramp) * 2 - 32767;  // -32767..32767
    for (int channel = 0; channel < fields.channels; ++channel) {
      const std::int32_t level = triangle * (channel == 0 ? 4 : 3) / 5;
      if (fields.bitsPerSample == 8) {
        samples.push_back(static_cast<std::uint8_t>(128 + level / 256));
      } else {
        append_le(samples, static_cast<std::uint16_t>(static_cast<std::int16_t>(level)), 2);
      }
    }
  }
  return make_wav(fields, samples);
}

struct GoldenCase {
  std::uint16_t channels;
  std::uint32_t sampleRate;
  std::uint16_t bitsPerSample;
  std::int64_t frames;
  std::int32_t length;  // bytes of output
  std::uint64_t checksum;
  bool alsoThroughTheBinary;
};

constexpr GoldenCase kGoldenCases[] = {
    {1, 8000, 8, 12000, 24064, 0xc28166ef4c9cd68fU, false},    // up
    {1, 22050, 16, 44100, 32256, 0xb40e3022152f487fU, false},  // down: make_wav's default
    {2, 11025, 8, 22050, 32256, 0xdc3dae61684e0281U, false},   // up
    {2, 16000, 8, 43606, 43776, 0x3b4c53cfa403c11dU, false},   // no resampling, 170 bytes of padding
    {2, 44100, 16, 88200, 32256, 0x596b400aec49bbaeU, true},   // down
    {2, 48000, 16, 72000, 24064, 0x17683c48097cbc9cU, false},  // down
    {1, 7919, 8, 10000, 20224, 0x4739d38b0f3e8e23U, false},    // up, an odd rate
    {1, 96000, 16, 96000, 16128, 0x397a3e5ed9430c70U, false},  // down
    // 18 minutes: converted on threads, and the position stops at frame 2^23.
    {1, 8000, 8, 8640000, 17280256, 0xcbb32dd4222942a9U, true},
};

WavFields fields_of(const GoldenCase& c) {
  return {.channels = c.channels, .sampleRate = c.sampleRate, .bitsPerSample = c.bitsPerSample};
}

::testing::Message described(const GoldenCase& c) {
  return ::testing::Message() << c.channels << " ch, " << c.bitsPerSample << " bit, " << c.sampleRate << " Hz, "
                              << c.frames << " frames";
}

// The conversion as a run makes it, through the library: the input loaded from a file, the
// header scan, and the output stage writing a new file on as many threads as this run may
// take, in the chunks those threads take as they come free.
Bytes converted(const Bytes& wav) {
  const ScratchDirectory dir;
  write_file(dir / "in.wav", wav);
  LoadedFile loaded = load_file_image((dir / "in.wav").string());
  if (loaded.status != LoadStatus::Ok) return {};
  const HeaderScan scan = decode_wav_header(view_of(loaded.image));
  if (scan.status != HeaderStatus::Ok) return {};
  if (run_output_stage(std::move(loaded.image), loaded.identity, scan.format, (dir / "in.raw").string()) !=
      RunStatus::Done) {
    return {};
  }
  return read_file(dir / "in.raw");
}

TEST(Golden, EveryFormatKeepsTheBytesOfItsStoredOutput) {
  for (const GoldenCase& c : kGoldenCases) {
    SCOPED_TRACE(described(c));
    const Bytes output = converted(chirp(fields_of(c), c.frames));
    EXPECT_EQ(output.size(), static_cast<std::size_t>(c.length));
    EXPECT_EQ(checksum_of(output), c.checksum) << "now 0x" << std::hex << checksum_of(output);
  }
}

TEST(Golden, TheProgramWritesTheSameBytes) {
  for (const GoldenCase& c : kGoldenCases) {
    if (!c.alsoThroughTheBinary) continue;
    SCOPED_TRACE(described(c));
    const ScratchDirectory dir;
    write_file(dir / "in.wav", chirp(fields_of(c), c.frames));
    ASSERT_EQ(run_dravel_binary(dir.path, {"in.wav"}).status, 0);
    const Bytes output = read_file(dir / "in.raw");
    EXPECT_EQ(output.size(), static_cast<std::size_t>(c.length));
    EXPECT_EQ(checksum_of(output), c.checksum) << "now 0x" << std::hex << checksum_of(output);
  }
}

}  // namespace
}  // namespace dravel
