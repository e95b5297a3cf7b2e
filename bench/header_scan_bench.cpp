// What the header scan costs on a long file that holds no "RIFF", which it reads to the end
// before refusing it: zeros, and noise in which the tag's first byte stands about every
// 256 bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "wav/wav_header.hpp"

namespace {

constexpr std::size_t kBytes = std::size_t{64} << 20;

std::vector<std::uint8_t> image_of(bool noise) {
  std::vector<std::uint8_t> image(kBytes, 0);
  if (noise) {
    std::mt19937 generator(7);
    for (auto& byte : image) byte = static_cast<std::uint8_t>(generator());
    // A "RIF" now and then, so that the search compares more than a first byte.
    for (std::size_t at = 0; at + 3 < kBytes; at += 4099) {
      image[at] = 'R';
      image[at + 1] = 'I';
      image[at + 2] = 'F';
      image[at + 3] = 'x';
    }
  }
  return image;
}

void scan_without_riff(benchmark::State& state, bool noise) {
  const std::vector<std::uint8_t> image = image_of(noise);
  for (auto _ : state) benchmark::DoNotOptimize(dravel::decode_wav_header(image).status);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBytes));
}

BENCHMARK_CAPTURE(scan_without_riff, zeros, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan_without_riff, noise, true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
