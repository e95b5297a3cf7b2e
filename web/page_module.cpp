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
constexpr std::int64_t kFirstScanAt = std::int64_t{1} << 16;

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
  ArrivingHeader header;  // the bytes that arrived before the header was decided
  std::int64_t scanAt = kFirstScanAt;
  std::int64_t room = 0;  // bytes the worker may put at the last room given
  Window window;
  PcmFormat format;
  std::int32_t length = 0;
  std::int32_t stall = -1;
  std::int32_t converted = 0;  // the share's samples before this one have been handed out
  // This module's share of the work, part `part` of `parts`: whole chunks of the stream,
  // from the first sample `converted` held to shareEnd - 1, and the input's waveform from
  // the first column drawnColumn held to endColumn - 1.
  std::int32_t part = 0;
  std::int32_t parts = 1;
  std::int32_t shareEnd = 0;
  std::int32_t endColumn = 0;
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

HeaderBytes header_bytes() { return bytes_of(gFile.header, gFile.size); }

// The offset of the byte after the last that arrived before the header was decided.
std::int64_t header_end() { return gFile.header.heldFrom + static_cast<std::int64_t>(gFile.header.held.size()); }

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

bool input_drawn() { return gFile.drawnColumn >= gFile.endColumn || gFile.drawnFrame >= gFile.format.frameCount; }

// The frame after the last one that the input's waveform takes into `column`.
std::int64_t column_end_frame(std::int32_t column) {
  if (column + 1 >= gFile.columns || gFile.format.sampleRate == 0) return gFile.format.frameCount;
  const double framesPerSample = static_cast<double>(gFile.format.sampleRate) / kTargetRate;
  const double next =
      std::ceil(static_cast<double>(first_of_column(column + 1, gFile.length, gFile.columns)) * framesPerSample);
  return std::min(static_cast<std::int64_t>(next), std::int64_t{gFile.format.frameCount});
}

// The lowest and highest mono value of frames first .. end - 1 of `input`, each frame mixed
// to mono as the conversion mixes it.
template <typename Layout>
std::pair<std::int32_t, std::int32_t> mono_range(ByteView input, std::int64_t first, std::int64_t end) {
  std::int32_t lowest = 127;
  std::int32_t highest = -128;
  const auto take = [&](std::int32_t mono) {
    lowest = std::min(lowest, mono);
    highest = std::max(highest, mono);
  };
  // A kernel with wider loops mixes a window at a time; the scalar one would write each
  // value only to read it again, so its frames are taken in one pass instead.
  const Kernel& kernel = chosen_kernel();
  std::int64_t frame = first;
  if (&kernel != &kScalarKernel) {
    static std::int8_t window[kWindowBytes];
    constexpr MonoLoop Kernel::*kLoop = kMonoLoop<Layout>;
    for (std::int64_t filled = 0; frame < end; frame += filled) {
      filled = (kernel.*kLoop)(input, frame, std::min(kWindowBytes, end - frame), window);
      if (filled == 0) break;
      std::for_each(window, window + filled, take);
    }
  }
  for (; frame < end; ++frame) take(Layout::mono(input.data(), frame));
  return {lowest, highest};
}

// Takes the frames held into the input's waveform: a column's frames as they arrive, its
// lowest and highest the same as from all of them at once.
template <typename Layout>
void draw_input_held_as() {
  const ByteView input = held_image().subspan(static_cast<std::size_t>(gFile.format.dataOffset));
  const std::int64_t available = frames_held();
  std::int64_t& frame = gFile.drawnFrame;
  while (!input_drawn()) {
    const std::int32_t column = gFile.drawnColumn;
    const std::int64_t end = std::max(column_end_frame(column), frame);
    const std::int64_t stop = std::min(end, available);
    const auto [lowest, highest] = mono_range<Layout>(input, frame, stop);
    widen(gFile.input, column, lowest, highest);
    frame = std::max(frame, stop);
    if (stop < end) return;
    ++gFile.drawnColumn;
  }
}

void draw_input_held() {
  const bool stereo = gFile.format.channels == 2;
  if (gFile.format.bitsPerSample == 16) {
    stereo ? draw_input_held_as<Layout16Stereo>() : draw_input_held_as<Layout16Mono>();
  } else {
    stereo ? draw_input_held_as<Layout8Stereo>() : draw_input_held_as<Layout8Mono>();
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

// The first image byte that a later chunk of the share or its part of the input's waveform
// still reads; the file's size if none.
std::int64_t first_byte_needed() {
  std::int64_t needed = gFile.size;
  const std::int64_t frameSize = frame_size_of(gFile.format);
  if (gFile.converted < gFile.shareEnd && gFile.format.frameCount > 0) {
    needed = gFile.format.dataOffset + frames_read(gFile.converted, chunk_count_at(gFile.converted)).first * frameSize;
  }
  if (!input_drawn()) needed = std::min(needed, gFile.format.dataOffset + gFile.drawnFrame * frameSize);
  return needed;
}

// Takes part `part` of `parts` of the stream's chunks, and the waveform columns that start
// in them: the first part's from the first column on, the last part's to the last.
void take_share() {
  const std::int64_t chunks = (std::int64_t{gFile.length} + kPageChunk - 1) / kPageChunk;
  const auto chunk_start = [&](std::int64_t part) {
    return static_cast<std::int32_t>(std::min<std::int64_t>(chunks * part / gFile.parts * kPageChunk, gFile.length));
  };
  const auto first_column = [&](std::int64_t part, std::int32_t sample) {
    if (part == 0 || gFile.columns == 0) return 0;
    if (part == gFile.parts || sample >= gFile.length) return gFile.columns;
    const std::int32_t column = column_of(sample, gFile.length, gFile.columns);
    // A column that the share before already started is its own.
    return first_of_column(column, gFile.length, gFile.columns) < sample ? column + 1 : column;
  };
  const std::int32_t first = chunk_start(gFile.part);
  gFile.shareEnd = chunk_start(gFile.part + 1);
  gFile.converted = first;
  gFile.drawnColumn = std::min(first_column(gFile.part, first), gFile.columns);
  gFile.endColumn = std::min(first_column(gFile.part + 1, gFile.shareEnd), gFile.columns);
  gFile.drawnFrame = gFile.drawnColumn == 0 ? 0 : column_end_frame(gFile.drawnColumn - 1);
}

// The window for the stream of the header decided: room for the most bytes one chunk reads
// and for the pieces arriving meanwhile, the bytes held from the first the share reads on
// in it.
bool open_window() {
  const std::int64_t frameSize = frame_size_of(gFile.format);
  std::int64_t widest = 0;
  for (std::int32_t first = 0; first < gFile.length && gFile.format.frameCount > 0; first += kPageChunk) {
    const FrameSpan span = frames_read(first, chunk_count_at(first));
    widest = std::max(widest, (span.last - span.first + 1) * frameSize);
  }
  const std::int64_t held = header_end();
  // The bytes before the first the share reads are not kept, or, not yet arrived, skipped.
  const std::int64_t start = first_byte_needed();
  Window& window = gFile.window;
  window.capacity = std::min(std::max(widest, held - start) + kArrivalRoom, gFile.size - start);
  window.region = window.capacity == gFile.size - start ? start : gFile.size;
  window.space.reset(new (
      std::nothrow) std::uint8_t[static_cast<std::size_t>(std::max<std::int64_t>(window.region + window.capacity, 1))]);
  if (!window.space) return false;
  window.start = start;
  window.end = std::max(held, start);
  if (held > start) {
    std::memcpy(window.space.get() + window.region, gFile.header.held.data() + (start - gFile.header.heldFrom),
                static_cast<std::size_t>(held - start));
  }
  gFile.header = ArrivingHeader{};
  return true;
}

// Once the stream and the input's waveform are done, no more bytes are taken.
void finish_when_done() {
  if (gFile.stage == Stage::Converting && gFile.converted >= gFile.shareEnd && input_drawn()) gFile.stage = Stage::Done;
}

// With the header's `format`: the stream's length, this module's share of it and the
// window for its bytes, then the frames held already into the input's waveform.
void start_stream(const PcmFormat& format) {
  gFile.format = format;
  gFile.stage = Stage::Refused;
  const auto length = output_length_for(format.frameCount, format.sampleRate);
  if (!length) {
    gFile.lines += outcome_line(RunStatus::NoMemory, gFile.name);
    return;
  }
  gFile.length = *length;
  gFile.stall = stall_sample(format, *length);
  take_share();
  if (!open_window()) {
    gFile.lines += outcome_line(RunStatus::NoMemory, gFile.name);
    gFile.length = 0;
    return;
  }
  gFile.stage = Stage::Converting;
  draw_input_held();
  finish_when_done();  // a share of no chunks and no columns
}

// Decides the header once the bytes that arrived do (at the latest with the file's last
// byte), and on a stream to convert opens the window.
void scan_header() {
  const std::int64_t arrived = header_end();
  if (arrived < gFile.scanAt && arrived < gFile.size) return;
  gFile.scanAt = std::max(gFile.scanAt, arrived * 2);
  const auto scan = decode_wav_header_prefix(header_bytes());
  if (!scan) return;
  gFile.outputName = make_output_name(gFile.name, false);
  gFile.stage = Stage::Refused;
  if (scan->status != HeaderStatus::Ok) {
    gFile.lines = outcome_line(RunStatus::BadHeader, gFile.name, scan->status);
    return;
  }
  gFile.lines = report_line(gFile.name, scan->format).value_or("");
  start_stream(scan->format);
}

}  // namespace

}  // namespace dravel

using dravel::gFile;

extern "C" {

// Starts a file of `size` bytes, in place of the last one, its bytes to arrive from the
// first on, and both waveforms at `columns` columns across the stream's duration. Of the
// stream, only part `part` of `parts` is converted and drawn here (the chunks of each part
// follow those of the part before), so that as many modules can take a file together.
void page_open(std::int32_t size, std::int32_t columns, std::int32_t part, std::int32_t parts) {
  using namespace dravel;
  std::string name = std::move(gFile.name);
  gFile.window.space.reset();
  gFile.header = ArrivingHeader{};
  gFile = PageFile{};
  gFile.name = std::move(name);
  gFile.size = std::max(size, 0);
  gFile.columns = std::clamp(columns, 0, kMaxColumns);
  gFile.parts = std::max(parts, 1);
  gFile.part = std::clamp(part, 0, gFile.parts - 1);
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
    std::vector<std::uint8_t>& held = gFile.header.held;
    const std::size_t before = held.size();
    gFile.room = std::clamp<std::int64_t>(wanted, 0, gFile.size - header_end());
    held.resize(before + static_cast<std::size_t>(gFile.room));
    return held.data() + before;
  }
  Window& window = gFile.window;
  std::uint8_t* const region = window.space.get() + window.region;
  // The bytes still needed move to the front only when the pieces no longer fit behind
  // them, so that each is moved about once per window's length of the file.
  const std::int64_t fits = window.capacity - (window.end - window.start);
  if (const std::int64_t keep = std::clamp(first_byte_needed(), window.start, window.end);
      fits < wanted && keep > window.start && keep <= window.region) {
    std::memmove(region, region + (keep - window.start), static_cast<std::size_t>(window.end - keep));
    window.start = keep;
  }
  gFile.room = std::clamp<std::int64_t>(
      wanted, 0, std::min(window.capacity - (window.end - window.start), gFile.size - window.end));
  return region + (window.end - window.start);
}

std::int32_t page_room_length() { return static_cast<std::int32_t>(gFile.room); }

// Takes the header another module of the same file has decided (the first share's), in
// place of scanning it again: the fields of its PcmFormat, as that module's page_channels
// and the others give them. Fields no scan gives refuse the file.
void page_take_format(std::int32_t channels, std::int32_t sampleRate, std::int32_t bitsPerSample,
                      std::int32_t dataOffset, std::int32_t frameCount) {
  using namespace dravel;
  if (gFile.stage != Stage::Header) return;
  gFile.outputName = make_output_name(gFile.name, false);
  gFile.header = ArrivingHeader{};
  gFile.stage = Stage::Refused;
  const bool possible = (channels == 1 || channels == 2) && (bitsPerSample == 8 || bitsPerSample == 16) &&
                        sampleRate >= 0 && dataOffset >= 0 && dataOffset <= gFile.size && frameCount >= 0 &&
                        frameCount <= (gFile.size - dataOffset) / (bitsPerSample / 8 * channels);
  if (!possible) return;
  start_stream({.channels = channels,
                .sampleRate = sampleRate,
                .bitsPerSample = bitsPerSample,
                .dataOffset = dataOffset,
                .frameCount = frameCount});
}

// The offset of the next byte the module takes: the one after the last arrived, or, once
// the header is decided, a later one where the share's bytes start.
std::int32_t page_next_byte() {
  using dravel::Stage;
  if (gFile.stage == Stage::Header) return static_cast<std::int32_t>(dravel::header_end());
  return static_cast<std::int32_t>(gFile.window.end);
}

// Takes the `count` bytes just put at the last room: the file's own, or zeros for those it
// no longer delivers, as for the command line.
void page_arrived(std::int32_t count) {
  using namespace dravel;
  const std::int64_t taken = std::clamp<std::int64_t>(count, 0, gFile.room);
  const std::int64_t left = gFile.room - taken;
  gFile.room = 0;
  if (gFile.stage == Stage::Header) {
    gFile.header.held.resize(gFile.header.held.size() - static_cast<std::size_t>(left));
    // A file that is no WAV (or a RIFF file of another kind) is not held whole to be refused.
    let_go_of_searched(gFile.header, gFile.size);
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
  if (gFile.stage != Stage::Converting || gFile.converted >= gFile.shareEnd) return 0;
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
    std::int8_t lowest = 127;
    std::int8_t highest = -128;
    for (std::int64_t at = sample - first; at < end - first; ++at) {
      lowest = std::min(lowest, dravel::gChunk[at]);
      highest = std::max(highest, dravel::gChunk[at]);
    }
    widen(gFile.output, column, lowest, highest);
    sample = std::max(end, sample + 1);
  }
  gFile.converted += count;
  finish_when_done();
  return count;
}

const std::int8_t* page_chunk() { return dravel::gChunk; }

// Whether every chunk of the share has been handed out (the input's waveform may still
// be taking frames).
bool page_converted() {
  using dravel::Stage;
  return (gFile.stage == Stage::Converting || gFile.stage == Stage::Done) && gFile.converted >= gFile.shareEnd;
}

// A field of the format block that the header scan found, `width` (2 or 4) bytes at
// `offset` after its "WAVEfmt " tag, as a refused file's bytes held give it, for the hint
// beside its line; -1 where the scan found no such block or the bytes end before the field.
double page_format_field(std::int32_t offset, std::int32_t width) {
  using namespace dravel;
  const ByteView held(gFile.header.held.data(), gFile.header.held.size());
  const auto fmt = wave_fmt_in(header_bytes());
  if (!fmt) return -1;
  const std::int64_t at = *fmt - gFile.header.heldFrom + offset;
  if (width == 2) {
    const auto value = le16_at(held, at);
    return value ? *value : -1.0;
  }
  const auto value = le32_at(held, at);
  return value ? *value : -1.0;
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
std::int32_t page_channels() { return gFile.format.channels; }
std::int32_t page_bits_per_sample() { return gFile.format.bitsPerSample; }
std::int32_t page_data_offset() { return gFile.format.dataOffset; }
// The name of the kernel the fast path runs here: what the module was built with.
const char* page_kernel() { return dravel::chosen_kernel().name; }

// Lowest and highest value of each column: the input's in -128..127, the stream's in -32..31.
const std::int8_t* page_input_lowest() { return gFile.input.lowest.data(); }
const std::int8_t* page_input_highest() { return gFile.input.highest.data(); }
const std::int8_t* page_output_lowest() { return gFile.output.lowest.data(); }
const std::int8_t* page_output_highest() { return gFile.output.highest.data(); }

}  // extern "C"
