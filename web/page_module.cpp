// The converter as the page's worker calls it, one file at a time: the program's own header
// scan, conversion, output name and console lines, with the input image held in this
// module's memory and the stream handed out a chunk at a time.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "app/console_lines.hpp"
#include "app/output_name.hpp"
#include "dsp/binade_runs.hpp"
#include "dsp/chunked_resampler.hpp"
#include "dsp/fast_resampler.hpp"
#include "dsp/integer_samples.hpp"
#include "dsp/kernel_dispatch.hpp"
#include "dsp/resampler.hpp"
#include "wav/wav_header.hpp"

namespace dravel {

namespace {

// Samples per chunk handed to the page: small next to any input, large enough that a call
// costs little.
constexpr auto kPageChunk = static_cast<std::int32_t>(kChunkSamples);
// Columns of the widest waveform drawn.
constexpr std::int32_t kMaxColumns = 8192;

struct Envelope {
  std::vector<std::int8_t> lowest;
  std::vector<std::int8_t> highest;
};

struct PageFile {
  std::unique_ptr<std::uint8_t[]> image;
  std::int32_t size = 0;
  std::string name;
  PcmFormat format;
  std::int32_t length = 0;
  std::int32_t stall = -1;
  std::string lines;
  std::string outputName;
  std::int8_t chunk[kPageChunk] = {};
  Envelope input;
  Envelope output;
  std::int32_t columns = 0;
};

PageFile gFile;

// The first output sample from which the position no longer moves, while it still lies
// inside the input (past the last frame the stream repeats that frame anyway); -1 if none.
std::int32_t stall_sample(const PcmFormat& format, std::int32_t length) {
  const float step = step_for(format.sampleRate);
  const auto stalledAt = [step](std::int64_t n) { return position_after(step, n + 1) == position_after(step, n); };
  if (!stalledAt(length - 1)) return -1;
  std::int64_t low = 0;  // the first stalled sample lies in low..high
  std::int64_t high = length - 1;
  while (low < high) {
    const std::int64_t middle = low + (high - low) / 2;
    if (stalledAt(middle)) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  if (position_after(step, low) >= static_cast<float>(format.frameCount - 1)) return -1;
  return static_cast<std::int32_t>(low);
}

// The column that output sample `sample` (or the input at the same time) falls in.
std::int32_t column_of(std::int64_t sample, std::int32_t length, std::int32_t columns) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sample * columns / length, 0, columns - 1));
}

// The first output sample of `column`.
std::int64_t first_of_column(std::int32_t column, std::int32_t length, std::int32_t columns) {
  return (static_cast<std::int64_t>(column) * length + columns - 1) / columns;
}

void widen(Envelope& envelope, std::int32_t column, std::int32_t lowest, std::int32_t highest) {
  auto& low = envelope.lowest[static_cast<std::size_t>(column)];
  auto& high = envelope.highest[static_cast<std::size_t>(column)];
  low = static_cast<std::int8_t>(std::min<std::int32_t>(low, lowest));
  high = static_cast<std::int8_t>(std::max<std::int32_t>(high, highest));
}

void reset(Envelope& envelope, std::int32_t columns) {
  envelope.lowest.assign(static_cast<std::size_t>(columns), 127);
  envelope.highest.assign(static_cast<std::size_t>(columns), -128);
}

template <typename Layout>
void draw_input() {
  const std::uint8_t* data = gFile.image.get() + gFile.format.dataOffset;
  const double framesPerSample = static_cast<double>(gFile.format.sampleRate) / kTargetRate;
  std::int64_t frame = 0;
  for (std::int32_t column = 0; column < gFile.columns && frame < gFile.format.frameCount; ++column) {
    const auto next =
        gFile.format.sampleRate == 0
            ? gFile.format.frameCount
            : static_cast<std::int64_t>(std::ceil(
                  static_cast<double>(first_of_column(column + 1, gFile.length, gFile.columns)) * framesPerSample));
    const std::int64_t end = column + 1 == gFile.columns
                                 ? gFile.format.frameCount
                                 : std::clamp<std::int64_t>(next, frame, gFile.format.frameCount);
    std::int32_t lowest = 127;
    std::int32_t highest = -128;
    for (; frame < end; ++frame) {
      const std::int32_t value = Layout::mono(data, frame);
      lowest = std::min(lowest, value);
      highest = std::max(highest, value);
    }
    widen(gFile.input, column, lowest, highest);
  }
}

}  // namespace

}  // namespace dravel

using dravel::gFile;

extern "C" {

// Fresh zero-filled room for an input image of `size` bytes, in place of the last one;
// null when it cannot be had.
std::uint8_t* page_input(std::int32_t size) {
  gFile.image.reset();
  gFile.size = 0;
  gFile.image.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(std::max(size, 1))]());
  if (gFile.image) gFile.size = size;
  return gFile.image.get();
}

// Room for the file's name, `size` bytes of UTF-8.
char* page_name(std::int32_t size) {
  gFile.name.assign(static_cast<std::size_t>(std::max(size, 0)), '\0');
  return gFile.name.data();
}

// The lines a run on the image prints, the output name and the stream's length; true when
// the stream follows.
bool page_scan() {
  using namespace dravel;
  gFile.outputName = make_output_name(gFile.name, false);
  gFile.stall = -1;
  gFile.length = 0;
  const HeaderScan scan = decode_wav_header(ByteView(gFile.image.get(), static_cast<std::size_t>(gFile.size)));
  if (scan.status != HeaderStatus::Ok) {
    gFile.lines = outcome_line(RunStatus::BadHeader, gFile.name, scan.status);
    return false;
  }
  gFile.format = scan.format;
  gFile.lines = report_line(gFile.name, scan.format).value_or("");
  const auto length = output_length_for(scan.format.frameCount, scan.format.sampleRate);
  if (!length) {
    gFile.lines += outcome_line(RunStatus::NoMemory, gFile.name);
    return false;
  }
  gFile.length = *length;
  gFile.stall = stall_sample(scan.format, *length);
  return true;
}

// The line a run that could not read its input prints.
void page_not_found() { gFile.lines = dravel::outcome_line(dravel::RunStatus::FileNotFound, gFile.name); }
void page_no_memory() { gFile.lines = dravel::outcome_line(dravel::RunStatus::NoMemory, gFile.name); }

const char* page_lines() { return gFile.lines.data(); }
std::int32_t page_lines_length() { return static_cast<std::int32_t>(gFile.lines.size()); }
const char* page_output_name() { return gFile.outputName.data(); }
std::int32_t page_output_name_length() { return static_cast<std::int32_t>(gFile.outputName.size()); }
std::int32_t page_length() { return gFile.length; }
std::int32_t page_stall() { return gFile.stall; }
std::int32_t page_sample_rate() { return gFile.format.sampleRate; }
std::int32_t page_frame_count() { return gFile.format.frameCount; }
std::int32_t page_chunk_samples() { return dravel::kPageChunk; }
// The name of the kernel the fast path runs here: what the module was built with.
const char* page_kernel() { return dravel::chosen_kernel().name; }

// Samples first .. first + count - 1 of the stream (count at most one chunk), in the chunk
// buffer, which the output waveform takes in too.
const std::int8_t* page_convert(std::int32_t first, std::int32_t count) {
  using namespace dravel;
  count = std::clamp(count, 0, kPageChunk);
  const ByteView image(gFile.image.get(), static_cast<std::size_t>(gFile.size));
  resample_range_fast(image, gFile.format, first, StreamView(gFile.chunk, static_cast<std::size_t>(count)));
  for (std::int64_t sample = first; gFile.columns > 0 && sample < first + count;) {
    const std::int32_t column = column_of(sample, gFile.length, gFile.columns);
    const std::int64_t end =
        std::min<std::int64_t>(first + count, first_of_column(column + 1, gFile.length, gFile.columns));
    const std::int8_t* from = gFile.chunk + (sample - first);
    const std::int8_t* to = gFile.chunk + (end - first);
    const auto [lowest, highest] = std::minmax_element(from, to);
    widen(gFile.output, column, *lowest, *highest);
    sample = std::max(end, sample + 1);
  }
  return gFile.chunk;
}

// Starts both waveforms at `columns` columns across the stream's duration; the stream's
// is drawn as it is converted.
void page_waveforms(std::int32_t columns) {
  using namespace dravel;
  gFile.columns = std::clamp(columns, 0, kMaxColumns);
  reset(gFile.input, gFile.columns);
  reset(gFile.output, gFile.columns);
}

// Draws the input's waveform, its frames mixed to mono.
void page_input_waveform() {
  using namespace dravel;
  const bool stereo = gFile.format.channels == 2;
  if (gFile.format.bitsPerSample == 8) {
    stereo ? draw_input<Layout8Stereo>() : draw_input<Layout8Mono>();
  } else {
    stereo ? draw_input<Layout16Stereo>() : draw_input<Layout16Mono>();
  }
}

// Lowest and highest value of each column: the input's in -128..127, the stream's in -32..31.
const std::int8_t* page_input_lowest() { return gFile.input.lowest.data(); }
const std::int8_t* page_input_highest() { return gFile.input.highest.data(); }
const std::int8_t* page_output_lowest() { return gFile.output.lowest.data(); }
const std::int8_t* page_output_highest() { return gFile.output.highest.data(); }

}  // extern "C"
