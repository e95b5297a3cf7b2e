// The loops in plain C++: the kernel of a build without vector loops, and the one that
// makes what the others leave.
#include "dsp/integer_samples.hpp"
#include "dsp/kernel.hpp"

namespace dravel {

namespace {

// Finishes any count, where the vector loops stop at the last whole block of 8 or 16 and may
// return less.
template <typename Layout>
std::int64_t mono_scalar(ByteView input, std::int64_t first, std::int64_t count, std::int8_t* window) {
  for (std::int64_t i = 0; i < count; ++i) window[i] = static_cast<std::int8_t>(Layout::mono(input.data(), first + i));
  return count;
}

std::int64_t interpolate_scalar(const std::int8_t* window, std::int64_t base, const Run& run, std::int8_t* out) {
  const std::int64_t mask = (std::int64_t{1} << run.fractionBits) - 1;
  for (std::int64_t t = 0; t < run.count; ++t) {
    const std::int64_t position = run.m0 + t * run.k;
    // window[0] holds frame `base`, so the whole part of the position is made relative to it. With
    // fractionBits 2, position 13 and base 1, the index is 3 - 1 = 2 and the fraction 13 & 3 = 1.
    const std::int64_t index = (position >> run.fractionBits) - base;
    // Reads one frame past the index, so the window must reach that far even when the fraction is
    // 0.
    out[t] =
        interpolated(window[index], window[index + 1], static_cast<std::int32_t>(position & mask), run.fractionBits);
  }
  return run.count;
}

}  // namespace

const Kernel kScalarKernel{.name = "Scalar",
                           .runsHere = &on_every_processor,
                           .mono8Mono = &mono_scalar<Layout8Mono>,
                           .mono8Stereo = &mono_scalar<Layout8Stereo>,
                           .mono16Mono = &mono_scalar<Layout16Mono>,
                           .mono16Stereo = &mono_scalar<Layout16Stereo>,
                           .interpolate = &interpolate_scalar};

}  // namespace dravel
