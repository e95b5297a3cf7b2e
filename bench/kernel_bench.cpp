// Output samples per second of the conversion kernel: the plain per-sample loop against
// the fast path on each vector kernel the processor has, for every input format at the
// common rates.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "dsp/fast_resampler.hpp"

namespace {

constexpr std::int32_t kSeconds = 30;
constexpr std::int32_t kHeaderBytes = 44;

struct KernelInput {
  std::vector<std::uint8_t> image;
  dravel::PcmFormat format;
  std::vector<std::int8_t> out;
};

// A header-less image is enough here: the kernel only reads the sample bytes.
KernelInput make_input(std::int32_t channels, std::int32_t bits, std::int32_t rate) {
  KernelInput input;
  input.format = {channels, rate, bits, kHeaderBytes, kSeconds * rate};
  const std::int64_t data_bytes = std::int64_t{input.format.frameCount} * dravel::frame_size_of(input.format);
  input.image.resize(static_cast<std::size_t>(kHeaderBytes + data_bytes));
  std::uint32_t seed = 12345;
  for (std::uint8_t& byte : input.image) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(seed >> 24);
  }
  input.out.resize(static_cast<std::size_t>(*dravel::output_length_for(input.format.frameCount, rate)));
  return input;
}

template <void (*Convert)(dravel::ByteView, const dravel::PcmFormat&, dravel::StreamView)>
void convert(benchmark::State& state) {
  KernelInput input = make_input(static_cast<std::int32_t>(state.range(0)), static_cast<std::int32_t>(state.range(1)),
                                 static_cast<std::int32_t>(state.range(2)));
  for (auto _ : state) {
    Convert(input.image, input.format, input.out);
    benchmark::DoNotOptimize(input.out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(input.out.size()));
}

void formats_and_rates(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"channels", "bits", "rate"});
  for (const std::int64_t rate : {22050, 44100, 48000}) {
    for (const std::int64_t channels : {1, 2}) {
      for (const std::int64_t bits : {8, 16}) bench->Args({channels, bits, rate});
    }
  }
  bench->Unit(benchmark::kMillisecond);
}

void fast_path_on(benchmark::State& state, dravel::VectorKernel kernel) {
  const dravel::VectorKernel before = dravel::kernel_in_use();
  dravel::use_kernel(kernel);
  convert<dravel::resample_to_stream_fast>(state);
  dravel::use_kernel(before);
}

BENCHMARK(convert<dravel::resample_to_stream>)->Name("plain_loop")->Apply(formats_and_rates);

}  // namespace

int main(int argc, char** argv) {
  // One fast_path benchmark per kernel this processor runs, named after the kernel.
  for (const auto& [kernel, name] : {std::pair{dravel::VectorKernel::Baseline, "fast_path"},
                                     std::pair{dravel::VectorKernel::Avx2, "fast_path_avx2"}}) {
    if (dravel::kernel_available(kernel)) {
      benchmark::RegisterBenchmark(name, fast_path_on, kernel)->Apply(formats_and_rates);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
