#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/byte_block.hpp"

// Every call into the operating system lives behind these functions; each system has
// its own implementation of them, split by concern: input file, memory, output file
// and console.
namespace dravel {

// --- input file ---

enum class LoadStatus { Ok, NotFound, NoMemory };

// The whole input file, zero-filled before it was read.
using FileImage = ByteBlock;

// Which file a name led to, to tell when the output is the input itself.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
};

struct LoadedFile {
  LoadStatus status = LoadStatus::Ok;
  FileImage image;        // meaningful only when status is Ok
  FileIdentity identity;  // likewise
};

// The whole regular file at `path` as an image; bytes the file stops delivering while it
// is held read as zero. Anything that is not a regular file counts as not found, and is
// never waited on; a file of 2 GiB or more cannot be held.
LoadedFile load_file_image(const std::string& path);

// --- memory ---

// Zero-filled fresh pages for `bytes` bytes (at least one), in large pages where the system
// offers them and no privilege is needed; null when there is no memory.
void* map_fresh_pages(std::size_t bytes);

// Gives back what map_fresh_pages gave.
void unmap_fresh_pages(std::uint8_t* pages, std::size_t bytes) noexcept;

// --- output file ---

// What a system keeps of an output while it is written. Letting go of one that was not
// finished leaves the output name as it was, apart from a file rewritten in place.
struct OutputFile;
struct OutputFileRelease {
  void operator()(OutputFile* output) const noexcept;
};
using OpenOutput = std::unique_ptr<OutputFile, OutputFileRelease>;

// How the stream may reach an open output.
enum class OutputOrder {
  AnyOrder,   // chunks at their offsets, from several threads at once
  InOrder,    // a FIFO or a device: one chunk after another from the start, one thread
  AllAtOnce,  // the whole stream in one write once it is converted: the output is the input
              // itself, rewritten in place
};

// Makes ready to write a stream of `length` bytes as the whole content of `outputName`;
// empty when the output cannot be created. Nothing shows at the output name until the
// output is finished: it shows the earlier content or the whole new one, never a part
// (a FIFO, a device, or a file that must be rewritten in place excepted).
OpenOutput open_output(const std::string& outputName, std::int64_t length, const FileIdentity& input);

OutputOrder output_order(const OutputFile& output);

// Writes `bytes` at `offset` of the stream; false when they could not all be written.
bool write_output_at(OutputFile& output, std::int64_t offset, ByteView bytes);

// Puts the complete stream at the output name: false when that, or any earlier write,
// failed, and then no partial output is left.
bool finish_output(OpenOutput output);

// --- processor ---

// How many cores the run may use: those of its affinity mask, within any CPU quota of its
// control group, less those that other threads keep busy where the system tells; at least 1.
int usable_cores();

// The most cores the run may ever use, however busy: those of its affinity mask within any
// CPU quota; at least 1.
int most_cores();

// Whether, beside the run's `threads` converting threads, one of its cores is idle right
// now, where the system tells; false where it does not.
bool core_left_idle(int threads);

// --- the process ---

// Called once at the start of a run, before any file is opened, for what the whole process
// needs so that a run ends cleanly whatever stops it: a temporary file with a name is
// removed by the signals or console events that end a run, a file size limit fails a write
// instead of ending the run, and input pages that can no longer be read read as zeros.
void prepare_process();

// --- console ---

// Called once before anything else: makes the standard descriptors safe to use, so that
// no file the run opens can take the place of a closed standard output.
void prepare_console();

// Writes `text` (whole lines, each ending in "\n") to standard output at once, with no
// buffering left behind. False when it could not all be written.
bool write_console(std::string_view text);

// Tells standard error, once, that standard output could not be written.
void report_console_failure();

}  // namespace dravel
