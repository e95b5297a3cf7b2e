// Writes a PCM WAV file holding a rising chirp, for trying dravel out and for timing it.
//   make_wav OUTPUT [SECONDS [RATE [CHANNELS [BITS]]]]    defaults: 2 s, 22050 Hz, mono, 16 bit
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Appends the low `bytes` bytes of `value`, lowest first, whatever the host's byte order: 22050
// (0x5622) in two bytes goes out as 22 56. Higher bits are dropped.
void put_le(std::vector<char>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The fallback serves only an absent argument. Text that is no number parses as 0, which main's
// range check turns down for the rate, channels and bits.
long argument_or(int argc, char** argv, int index, long fallback) {
  return index < argc ? std::strtol(argv[index], nullptr, 10) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: make_wav OUTPUT [SECONDS [RATE [CHANNELS [BITS]]]]\n");
    return 2;
  }
  const double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 2.0;
  const long rate = argument_or(argc, argv, 3, 22050);
  const long channels = argument_or(argc, argv, 4, 1);
  const long bits = argument_or(argc, argv, 5, 16);
  if (seconds < 0 || rate < 1 || (channels != 1 && channels != 2) || (bits != 8 && bits != 16)) {
    std::printf("make_wav: unsupported format\n");
    return 2;
  }
  // The cast drops a partial frame: 0.5 s at 11025 Hz gives 5512 frames. Zero seconds passes the
  // check and gives a file with a header alone.
  const auto frames = static_cast<std::uint64_t>(seconds * static_cast<double>(rate));
  const auto frameBytes = static_cast<std::uint32_t>(channels * bits / 8);
  const std::uint64_t dataBytes = frames * frameBytes;
  // The RIFF size written below is 36 + dataBytes in a 32-bit field, so the samples must leave
  // room for those 36 bytes.
  if (dataBytes > 0xFFFFFFFFull - 36) {
    std::printf("make_wav: too long for a WAV file\n");
    return 2;
  }

  std::vector<char> header;
  header.insert(header.end(), {'R', 'I', 'F', 'F'});
  put_le(header, static_cast<std::uint32_t>(36 + dataBytes), 4);
  header.insert(header.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_le(header, 16, 4);
  put_le(header, 1, 2);
  put_le(header, static_cast<std::uint32_t>(channels), 2);
  put_le(header, static_cast<std::uint32_t>(rate), 4);
  put_le(header, static_cast<std::uint32_t>(rate) * frameBytes, 4);
  put_le(header, frameBytes, 2);
  put_le(header, static_cast<std::uint32_t>(bits), 2);
  header.insert(header.end(), {'d', 'a', 't', 'a'});
  put_le(header, static_cast<std::uint32_t>(dataBytes), 4);

  std::ofstream file(argv[1], std::ios::binary);
  file.write(header.data(), static_cast<std::streamsize>(header.size()));

  // A chirp from 100 Hz rising by 400 Hz per second, wrapping every 10 s; the right
  // channel runs a little quieter so that the mix is not a plain copy.
  constexpr double kPi = 3.14159265358979323846;
  std::vector<char> chunk;
  // The phase is summed step by step, so the wave stays continuous when t wraps and the frequency
  // falls from near 4100 Hz back to 100 Hz.
  double phase = 0.0;
  for (std::uint64_t frame = 0; frame < frames; ++frame) {
    const double t = std::fmod(static_cast<double>(frame) / static_cast<double>(rate), 10.0);
    phase += 2.0 * kPi * (100.0 + 400.0 * t) / static_cast<double>(rate);
    if (phase > 2.0 * kPi) phase -= 2.0 * kPi;
    for (long channel = 0; channel < channels; ++channel) {
      const double level = std::sin(phase) * (channel == 0 ? 0.8 : 0.6);
      if (bits == 8) {
        // 8-bit WAV samples are unsigned around 128, so a level of 0.8 gives 230 and -0.8 gives
        // 26.
        chunk.push_back(static_cast<char>(static_cast<int>(std::lround(128.0 + 127.0 * level))));
      } else {
        // 16-bit samples are signed; going through uint16_t keeps the two's complement bits, so -2
        // is written as FE FF.
        put_le(chunk, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(32767.0 * level))), 2);
      }
    }
    // Flushing at 1 MiB keeps memory use bounded however long the sound; the rest is written after
    // the loop.
    if (chunk.size() >= (1u << 20)) {
      file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      chunk.clear();
    }
  }
  file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  file.close();
  // Stream errors stick, so this one check covers a failed open, any failed write and the final
  // flush, which is why it comes after close().
  if (!file) {
    std::printf("make_wav: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
