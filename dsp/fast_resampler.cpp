// The portable window driver: the plain loop's arithmetic for the first positions and at
// every crossing of a power of two, and in between the runs of positions in integers, a
// window of mono values at a time, with the loops of the kernel it is given.
#include "dsp/fast_resampler.hpp"

#include <algorithm>
#include <array>

#include "dsp/binade_runs.hpp"
#include "dsp/integer_samples.hpp"

namespace dravel {

namespace {

template <typename Layout>
void emit_run_direct(const std::uint8_t* data, const Run& run, std::int8_t* out) {
  const std::int64_t mask = (std::int64_t{1} << run.fractionBits) - 1;
  for (std::int64_t t = 0; t < run.count; ++t) {
    const std::int64_t m = run.m0 + t * run.k;
    const std::int64_t index = m >> run.fractionBits;
    out[t] = interpolated(Layout::mono(data, index), Layout::mono(data, index + 1), static_cast<std::int32_t>(m & mask),
                          run.fractionBits);
  }
}

// Run `run` from its sample t on.
Run rest_of(const Run& run, std::int64_t t) { return {run.m0 + t * run.k, run.k, run.fractionBits, run.count - t}; }

// Block by block: the mono values of the frames a block spans, then its samples from them;
// what the kernel's loops leave, the scalar loops make.
template <typename Layout>
void emit_run_windowed(const Kernel& kernel, ByteView input, const Run& run, std::int8_t* out) {
  std::array<std::int8_t, kWindowBytes> window{};
  const MonoLoop mono = kernel.*kMonoLoop<Layout>;
  const MonoLoop scalarMono = kScalarKernel.*kMonoLoop<Layout>;
  for (std::int64_t done = 0; done < run.count; done += kBlockSamples) {
    const Run block{run.m0 + done * run.k, run.k, run.fractionBits, std::min(kBlockSamples, run.count - done)};
    const std::int64_t first = block.m0 >> run.fractionBits;
    const std::int64_t last = ((block.m0 + (block.count - 1) * run.k) >> run.fractionBits) + 1;
    const std::int64_t frames = last - first + 1;
    const std::int64_t filled = mono(input, first, frames, window.data());
    scalarMono(input, first + filled, frames - filled, window.data() + filled);
    const std::int64_t made = kernel.interpolate(window.data(), first, block, out + done);
    kScalarKernel.interpolate(window.data(), first, rest_of(block, made), out + done + made);
  }
}

template <typename Layout>
void emit_run(const Kernel& kernel, ByteView input, Run run, std::int8_t* out) {
  if (run.fractionBits < 0) {
    // Spacings wider than a frame: the same run counted in whole frames.
    run = {run.m0 << -run.fractionBits, run.k << -run.fractionBits, 0, run.count};
  }
  if (run.k == 0) {
    std::int8_t sample = 0;
    emit_run_direct<Layout>(input.data(), {run.m0, 0, run.fractionBits, 1}, &sample);
    std::fill(out, out + run.count, sample);
  } else if (run.k <= (kMaxWindowStride << run.fractionBits)) {
    emit_run_windowed<Layout>(kernel, input, run, out);
  } else {
    emit_run_direct<Layout>(input.data(), run, out);
  }
}

template <typename Layout>
void resample_with(const Kernel& kernel, ByteView image, const PcmFormat& format, std::int64_t first, StreamView out) {
  const ByteView input = image.subspan(static_cast<std::size_t>(format.dataOffset));
  const std::uint8_t* data = input.data();
  const std::int64_t last = format.frameCount - 1;
  const float step = step_for(format.sampleRate);
  const auto length = static_cast<std::int64_t>(out.size());
  float pos = position_after(step, first);
  std::int64_t j = 0;
  while (j < length) {
    if (pos >= kRunsFrom && static_cast<std::int64_t>(pos) >= last) {
      // Both neighbours are the last frame and the interpolation is exact: a constant tail.
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(j), out.end(),
                static_cast<std::int8_t>(Layout::mono(data, last) / kQuantisationDivisor));
      return;
    }
    out[static_cast<std::size_t>(j++)] = sample_at(image, format, pos);
    const float next = pos + step;
    if (pos < kRunsFrom || j == length || !in_one_binade(pos, next) || static_cast<std::int64_t>(next) >= last) {
      pos = next;
      continue;
    }
    Run run = binade_run_after(pos, step);
    // Both neighbours must be real frames: position < last, that is m < last * 2^F.
    const std::int64_t lastInside =
        run.fractionBits >= 0 ? (last << run.fractionBits) - 1
                              : ((last + (std::int64_t{1} << -run.fractionBits) - 1) >> -run.fractionBits) - 1;
    run.count = std::min(run.count, length - j);
    if (run.k > 0) run.count = std::min(run.count, (lastInside - run.m0) / run.k + 1);
    emit_run<Layout>(kernel, input, run, out.data() + j);
    j += run.count;
    pos = position_in(run, run.count - 1) + step;
  }
}

}  // namespace

void resample_range_fast(ByteView image, const PcmFormat& format, std::int64_t first, StreamView out,
                         const Kernel& kernel) {
  if (format.frameCount < 1) {
    std::fill(out.begin(), out.end(), std::int8_t{0});
    return;
  }
  const bool stereo = format.channels == 2;
  if (format.bitsPerSample == 8) {
    stereo ? resample_with<Layout8Stereo>(kernel, image, format, first, out)
           : resample_with<Layout8Mono>(kernel, image, format, first, out);
  } else {
    stereo ? resample_with<Layout16Stereo>(kernel, image, format, first, out)
           : resample_with<Layout16Mono>(kernel, image, format, first, out);
  }
}

void resample_to_stream_fast(ByteView image, const PcmFormat& format, StreamView out, const Kernel& kernel) {
  resample_range_fast(image, format, 0, out, kernel);
}

}  // namespace dravel
