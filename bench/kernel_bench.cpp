// Output samples per second of the conversion kernel: the plain per-sample loop against
// the fast path, for every input format at the common rates; where the program picks a
// wider vector kernel than the baseline (AVX2), the fast path on the baseline kernel too.
// Each fast-path case first checks that its stream is the plain loop's, so that a run
// under an emulator, whose times mean nothing, still shows that the target's vector loops
// give the right bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "dsp/fast_resampler.hpp"
#include "tools/wav_builder.hpp"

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
  const std::int64_t dataBytes = std::int64_t{input.format.frameCount} * dravel::frame_size_of(input.format);
  input.image = dravel::testing::noise(static_cast<std::size_t>(kHeaderBytes + dataBytes), 12345);
  input.out.resize(static_cast<std::size_t>(*dravel::output_length_for(input.format.frameCount, rate)));
  return input;
}

template <void (*Convert)(dravel::ByteView, const dravel::PcmFormat&, dravel::StreamView)>
void convert(benchmark::State& state) {
  KernelInput input = make_input(static_cast<std::int32_t>(state.range(0)), static_cast<std::int32_t>(state.range(1)),
                                 static_cast<std::int32_t>(state.range(2)));
  if (Convert != &dravel::resample_to_stream) {
    std::vector<std::int8_t> plain(input.out.size());
    dravel::resample_to_stream(input.image, input.format, plain);
    Convert(input.image, input.format, input.out);
    if (input.out != plain) {
      state.SkipWithError("the stream differs from the plain loop's");
      return;
    }
  }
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

// The fast path on the baseline kernel (SSE2 or NEON), where the program itself picks a wider one.
void baseline_kernel(benchmark::State& state) {
  const dravel::VectorKernel inUse = dravel::kernel_in_use();
  dravel::use_kernel(dravel::VectorKernel::Baseline);
  convert<dravel::resample_to_stream_fast>(state);
  dravel::use_kernel(inUse);
}

BENCHMARK(convert<dravel::resample_to_stream>)->Name("plain_loop")->Apply(formats_and_rates);
// The kernel the program uses.
BENCHMARK(convert<dravel::resample_to_stream_fast>)->Name("fast_path")->Apply(formats_and_rates);

}  // namespace

int main(int argc, char** argv) {
  if (dravel::kernel_in_use() != dravel::VectorKernel::Baseline) {
    benchmark::RegisterBenchmark("baseline_kernel", baseline_kernel)->Apply(formats_and_rates);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
