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

KernelInput input_of(const benchmark::State& state) {
  return make_input(static_cast<std::int32_t>(state.range(0)), static_cast<std::int32_t>(state.range(1)),
                    static_cast<std::int32_t>(state.range(2)));
}

template <typename Convert>
void measure(benchmark::State& state, KernelInput& input, const Convert& convert) {
  for (auto _ : state) {
    convert(input);
    benchmark::DoNotOptimize(input.out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(input.out.size()));
}

void plain_loop(benchmark::State& state) {
  KernelInput input = input_of(state);
  measure(state, input, [](KernelInput& in) { dravel::resample_to_stream(in.image, in.format, in.out); });
}

// The fast path on `kernel`, once its stream has been checked against the plain loop's.
void fast_path_on(benchmark::State& state, const dravel::Kernel& kernel) {
  KernelInput input = input_of(state);
  std::vector<std::int8_t> plain(input.out.size());
  dravel::resample_to_stream(input.image, input.format, plain);
  dravel::resample_to_stream_fast(input.image, input.format, input.out, kernel);
  if (input.out != plain) {
    state.SkipWithError("the stream differs from the plain loop's");
    return;
  }
  measure(state, input,
          [&kernel](KernelInput& in) { dravel::resample_to_stream_fast(in.image, in.format, in.out, kernel); });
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("plain_loop", plain_loop)->Apply(formats_and_rates);
  // The kernel the program uses, and the baseline one (SSE2 or NEON) where the program
  // itself picks a wider one.
  benchmark::RegisterBenchmark("fast_path", [](benchmark::State& state) {
    fast_path_on(state, dravel::chosen_kernel());
  })->Apply(formats_and_rates);
  if (&dravel::chosen_kernel() != &dravel::baseline_kernel()) {
    benchmark::RegisterBenchmark("baseline_kernel", [](benchmark::State& state) {
      fast_path_on(state, dravel::baseline_kernel());
    })->Apply(formats_and_rates);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
