// The converter as the page's worker calls it, one file at a time, as the file's bytes
// arrive: the program's own header scan, conversion, output name and console lines. The
// header is gathered until it is decided; then each chunk of the stream is converted once
// the frames it reads have arrived and handed out, and only the frames still to be read
// are kept.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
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
#include "web/header_prefix.hpp"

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

// Room for the pieces the file's stream delivers, beside the frames the next chunk reads.
constexpr std::int64_t kArrivalRoom = std::int64_t{8} << 20;
// Until the header is decided the known bytes are scanned again each time they have
// doubled, so that a header far into the file costs a few scans, not one per piece.
constexpr std::size_t kFirstScanAt = std::size_t{1} << 16;

enum class Stage : std::int32_t { Header, Converting, Refused, Done };

// The input as far as it is held: image bytes start .. end - 1, from `region` on in an
// allocation that reaches back to where byte 0 would lie, so that a view from there holds
// every byte at its own offset: the image the library reads. Only the region's pages are
// ever written; the rest is address space, which the browser backs with memory only where
// it is written. A window that can hold the rest of the file lies where those bytes do and
// never moves; any other lies past the file's length, and the bytes still read move to its
// front, so that the view's start stays inside the allocation.
struct Window {
  std::unique_ptr<std::uint8_t[]> space;
  std::int64_t region = 0;
  std::int64_t capacity = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
};

struct PageFile {
  std::int64_t size = 0;
  std::string name;
  Stage stage = Stage::Header;
  std::vector<std::uint8_t> header;  // the bytes that arrived before the header was decided
  std::size_t scanAt = kFirstScanAt;
  std::int64_t room = 0;  // bytes the worker may put at the last room given
  Window window;
  PcmFormat format;
  std::int32_t length = 0;
  std::int32_t stall = -1;
  std::int32_t converted = 0;  // samples handed out
  std::string lines;
  std::string outputName;
  Envelope input;
  Envelope output;
  std::int32_t columns = 0;
  std::int32_t drawnColumn = 0;  // the input's waveform has taken every frame before drawnFrame
  std::int64_t drawnFrame = 0;
};

PageFile gFile;
std::int8_t gChunk[kPageChunk];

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

// The image as the library reads it: every byte at its own offset, those of the window
// present.
ByteView held_image() {
  const Window& window = gFile.window;
  return {window.space.get() + window.region - window.start, static_cast<std::size_t>(window.end)};
}

std::int64_t frames_held() {
  const std::int64_t bytes = gFile.window.end - gFile.format.dataOffset;
  return std::clamp<std::int64_t>(bytes / frame_size_of(gFile.format), 0, gFile.format.frameCount);
}

bool input_drawn() { return gFile.drawnColumn >= gFile.columns || gFile.drawnFrame >= gFile.format.frameCount; }

// The lowest and highest mono value of frames first .. end - 1 of `input`, made a window at
// a time with the mono loops the conversion uses.
std::pair<std::int32_t, std::int32_t> mono_range(ByteView input, MonoLoop fast, MonoLoop scalar, std::int64_t first,
                                                 std::int64_t end) {
  static std::int8_t window[kWindowBytes];
  std::int8_t lowest = 127;
  std::int8_t highest = -128;
  for (std::int64_t from = first; from < end; from += kWindowBytes) {
    const std::int64_t count = std::min(kWindowBytes, end - from);
    const std::int64_t filled = fast(input, from, count, window);
    scalar(input, from + filled, count - filled, window + filled);
    for (std::int64_t i = 0; i < count; ++i) {
      lowest = std::min(lowest, window[i]);
      highest = std::max(highest, window[i]);
    }
  }
  return {lowest, highest};
}

// Takes the frames held into the input's waveform, its frames mixed to mono as the
// conversion mixes them: a column's frames as they arrive, its lowest and highest the same
// as from all of them at once.
void draw_input_held() {
  const ByteView input = held_image().subspan(static_cast<std::size_t>(gFile.format.dataOffset));
  const std::int64_t available = frames_held();
  const bool stereo = gFile.format.channels == 2;
  const bool wide = gFile.format.bitsPerSample == 16;
  MonoLoop Kernel::*const loop = wide ? (stereo ? &Kernel::mono16Stereo : &Kernel::mono16Mono)
                                      : (stereo ? &Kernel::mono8Stereo : &Kernel::mono8Mono);
  const MonoLoop fast = chosen_kernel().*loop;
  const MonoLoop scalar = kScalarKernel.*loop;
  const double framesPerSample = static_cast<double>(gFile.format.sampleRate) / kTargetRate;
  std::int64_t& frame = gFile.drawnFrame;
  while (!input_drawn()) {
    const std::int32_t column = gFile.drawnColumn;
    const auto next =
        gFile.format.sampleRate == 0
            ? gFile.format.frameCount
            : static_cast<std::int64_t>(std::ceil(
                  static_cast<double>(first_of_column(column + 1, gFile.length, gFile.columns)) * framesPerSample));
    const std::int64_t end = column + 1 == gFile.columns
                                 ? gFile.format.frameCount
                                 : std::clamp<std::int64_t>(next, frame, gFile.format.frameCount);
    const std::int64_t stop = std::min(end, available);
    const auto [lowest, highest] = mono_range(input, fast, scalar, frame, stop);
    widen(gFile.input, column, lowest, highest);
    frame = std::max(frame, stop);
    if (stop < end) return;
    ++gFile.drawnColumn;
  }
}

// The frames chunk `first` .. `first + count - 1` of the stream reads: those around its
// first and last positions and all between (positions only advance), one more on each side.
struct FrameSpan {
  std::int64_t first;
  std::int64_t last;
};

FrameSpan frames_read(std::int64_t first, std::int64_t count) {
  const float step = step_for(gFile.format.sampleRate);
  const std::int64_t lastFrame = gFile.format.frameCount - 1;
  const auto frameAt = [step](std::int64_t sample) { return static_cast<std::int64_t>(position_after(step, sample)); };
  return {std::clamp<std::int64_t>(frameAt(first) - 1, 0, lastFrame),
          std::clamp<std::int64_t>(frameAt(first + count - 1) + 2, 0, lastFrame)};
}

std::int32_t chunk_count_at(std::int32_t first) { return std::min(kPageChunk, gFile.length - first); }

// The first image byte that a later chunk or the input's waveform still reads.
std::int64_t first_byte_needed() {
  std::int64_t needed = gFile.size;
  const std::int64_t frameSize = frame_size_of(gFile.format);
  if (gFile.converted < gFile.length && gFile.format.frameCount > 0) {
    needed = gFile.format.dataOffset + frames_read(gFile.converted, chunk_count_at(gFile.converted)).first * frameSize;
  }
  if (!input_drawn()) needed = std::min(needed, gFile.format.dataOffset + gFile.drawnFrame * frameSize);
  return std::clamp(needed, gFile.window.start, gFile.window.end);
}

// The window for the stream that `scan` decided: room for the most bytes one chunk reads and
// for the pieces arriving meanwhile, the header's bytes from the first frame on in it.
bool open_window() {
  const std::int64_t frameSize = frame_size_of(gFile.format);
  std::int64_t widest = 0;
  for (std::int32_t first = 0; first < gFile.length && gFile.format.frameCount > 0; first += kPageChunk) {
    const FrameSpan span = frames_read(first, chunk_count_at(first));
    widest = std::max(widest, (span.last - span.first + 1) * frameSize);
  }
  const auto held = static_cast<std::int64_t>(gFile.header.size());
  const std::int64_t start = std::min<std::int64_t>(gFile.format.dataOffset, held);
  Window& window = gFile.window;
  window.capacity = std::min(std::max(widest, held - start) + kArrivalRoom, gFile.size - start);
  window.region = window.capacity == gFile.size - start ? start : gFile.size;
  window.space.reset(new (
      std::nothrow) std::uint8_t[static_cast<std::size_t>(std::max<std::int64_t>(window.region + window.capacity, 1))]);
  if (!window.space) return false;
  window.start = start;
  window.end = held;
  std::memcpy(window.space.get() + window.region, gFile.header.data() + start, static_cast<std::size_t>(held - start));
  std::vector<std::uint8_t>().swap(gFile.header);
  return true;
}

// Once the stream and the input's waveform are done, no more bytes are taken.
void finish_when_done() {
  if (gFile.stage == Stage::Converting && gFile.converted >= gFile.length && input_drawn()) gFile.stage = Stage::Done;
}

// Decides the header once the bytes that arrived do (at the latest with the file's last
// byte), and on a stream to convert opens the window.
void scan_header() {
  const ByteView known(gFile.header.data(), gFile.header.size());
  if (known.size() < gFile.scanAt && static_cast<std::int64_t>(known.size()) < gFile.size) return;
  gFile.scanAt = std::max(gFile.scanAt, known.size() * 2);
  const auto scan = scan_of_prefix(known, gFile.size);
  if (!scan) return;
  gFile.outputName = make_output_name(gFile.name, false);
  gFile.stage = Stage::Refused;
  if (scan->status != HeaderStatus::Ok) {
    gFile.lines = outcome_line(RunStatus::BadHeader, gFile.name, scan->status);
    return;
  }
  gFile.format = scan->format;
  gFile.lines = report_line(gFile.name, scan->format).value_or("");
  const auto length = output_length_for(scan->format.frameCount, scan->format.sampleRate);
  if (!length) {
    gFile.lines += outcome_line(RunStatus::NoMemory, gFile.name);
    return;
  }
  gFile.length = *length;
  gFile.stall = stall_sample(scan->format, *length);
  if (!open_window()) {
    gFile.lines += outcome_line(RunStatus::NoMemory, gFile.name);
    gFile.length = 0;
    return;
  }
  gFile.stage = Stage::Converting;
  draw_input_held();
}

}  // namespace

}  // namespace dravel

using dravel::gFile;

extern "C" {

// Starts a file of `size` bytes, in place of the last one, its bytes to arrive from the
// first on, and both waveforms at `columns` columns across the stream's duration.
void page_open(std::int32_t size, std::int32_t columns) {
  using namespace dravel;
  std::string name = std::move(gFile.name);
  gFile.window.space.reset();
  std::vector<std::uint8_t>().swap(gFile.header);
  gFile = PageFile{};
  gFile.name = std::move(name);
  gFile.size = std::max(size, 0);
  gFile.columns = std::clamp(columns, 0, kMaxColumns);
  reset(gFile.input, gFile.columns);
  reset(gFile.output, gFile.columns);
  scan_header();  // an empty file is decided at once
}

// Room for the file's name, `size` bytes of UTF-8.
char* page_name(std::int32_t size) {
  gFile.name.assign(static_cast<std::size_t>(std::max(size, 0)), '\0');
  return gFile.name.data();
}

// Where the next bytes of the file go, up to `wanted` of them (page_room_length says how
// many fit), once the held bytes no later chunk reads are let go; null when no more are
// taken.
std::uint8_t* page_room(std::int32_t wanted) {
  using namespace dravel;
  gFile.room = 0;
  if (gFile.stage == Stage::Refused || gFile.stage == Stage::Done) return nullptr;
  if (gFile.stage == Stage::Header) {
    const auto held = static_cast<std::int64_t>(gFile.header.size());
    gFile.room = std::clamp<std::int64_t>(wanted, 0, gFile.size - held);
    gFile.header.resize(static_cast<std::size_t>(held + gFile.room));
    return gFile.header.data() + held;
  }
  Window& window = gFile.window;
  std::uint8_t* const region = window.space.get() + window.region;
  // The bytes still needed move to the front only when the pieces no longer fit behind
  // them, so that each is moved about once per window's length of the file.
  const std::int64_t fits = window.capacity - (window.end - window.start);
  if (const std::int64_t keep = first_byte_needed(); fits < wanted && keep > window.start && keep <= window.region) {
    std::memmove(region, region + (keep - window.start), static_cast<std::size_t>(window.end - keep));
    window.start = keep;
  }
  gFile.room = std::clamp<std::int64_t>(
      wanted, 0, std::min(window.capacity - (window.end - window.start), gFile.size - window.end));
  return region + (window.end - window.start);
}

std::int32_t page_room_length() { return static_cast<std::int32_t>(gFile.room); }

// Takes the `count` bytes just put at the last room: the file's own, or zeros for those it
// no longer delivers, as for the command line.
void page_arrived(std::int32_t count) {
  using namespace dravel;
  const std::int64_t taken = std::clamp<std::int64_t>(count, 0, gFile.room);
  const std::int64_t left = gFile.room - taken;
  gFile.room = 0;
  if (gFile.stage == Stage::Header) {
    gFile.header.resize(gFile.header.size() - static_cast<std::size_t>(left));
    scan_header();
  } else if (gFile.stage == Stage::Converting) {
    gFile.window.end += taken;
    draw_input_held();
  }
  finish_when_done();
}

// 0 while the header is read, 1 while the stream is converted, 2 when the file is refused
// (its lines say why), 3 once the stream and both waveforms are done.
std::int32_t page_stage() { return static_cast<std::int32_t>(gFile.stage); }

// The next chunk of the stream, once the frames it reads have arrived: its samples at
// page_chunk(), their count given (0 for none yet). The output's waveform takes them in.
std::int32_t page_convert_next() {
  using namespace dravel;
  if (gFile.stage != Stage::Converting || gFile.converted >= gFile.length) return 0;
  const std::int32_t first = gFile.converted;
  const std::int32_t count = chunk_count_at(first);
  if (gFile.format.frameCount > 0) {
    const FrameSpan span = frames_read(first, count);
    const std::int64_t frameSize = frame_size_of(gFile.format);
    if (gFile.format.dataOffset + (span.last + 1) * frameSize > gFile.window.end) return 0;
  }
  resample_range_fast(held_image(), gFile.format, first, StreamView(dravel::gChunk, static_cast<std::size_t>(count)));
  for (std::int64_t sample = first; gFile.columns > 0 && sample < first + count;) {
    const std::int32_t column = column_of(sample, gFile.length, gFile.columns);
    const std::int64_t end =
        std::min<std::int64_t>(first + count, first_of_column(column + 1, gFile.length, gFile.columns));
    const std::int8_t* from = dravel::gChunk + (sample - first);
    const std::int8_t* to = dravel::gChunk + (end - first);
    const auto [lowest, highest] = std::minmax_element(from, to);
    widen(gFile.output, column, *lowest, *highest);
    sample = std::max(end, sample + 1);
  }
  gFile.converted += count;
  finish_when_done();
  return count;
}

const std::int8_t* page_chunk() { return dravel::gChunk; }

// Whether every chunk of the stream has been handed out (the input's waveform may still
// be taking frames).
bool page_converted() {
  using dravel::Stage;
  return (gFile.stage == Stage::Converting || gFile.stage == Stage::Done) && gFile.converted >= gFile.length;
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
// The name of the kernel the fast path runs here: what the module was built with.
const char* page_kernel() { return dravel::chosen_kernel().name; }

// Lowest and highest value of each column: the input's in -128..127, the stream's in -32..31.
const std::int8_t* page_input_lowest() { return gFile.input.lowest.data(); }
const std::int8_t* page_input_highest() { return gFile.input.highest.data(); }
const std::int8_t* page_output_lowest() { return gFile.output.lowest.data(); }
const std::int8_t* page_output_highest() { return gFile.output.highest.data(); }

}  // extern "C"
