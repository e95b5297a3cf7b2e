#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/pcm_format.hpp"

// Every call into the operating system lives behind these functions; each system has
// its own implementation of them, split by concern: input file, memory, output file
// and console.
namespace dravel {

// --- input file ---

enum class LoadStatus { Ok, NotFound, NoMemory };

struct LoadedFile {
  LoadStatus status = LoadStatus::Ok;
  FileImage image;  // meaningful only when status is Ok
};

// The whole regular file at `path` as an image; bytes the file stops delivering while it
// is held read as zero. Anything that is not a regular file counts as not found, and is
// never waited on; a file of 2 GiB or more cannot be held.
LoadedFile load_file_image(const std::string& path);

// --- memory ---

// Zero-filled block of fresh pages, in large pages where the system offers them.
std::optional<ByteBlock> allocate_page_block(std::int32_t size);

// --- output file ---

// Writes `bytes` as the whole content of `outputName`: into a new file beside it that
// replaces it only once complete, so a failure leaves no partial file and an earlier
// output intact. False when the output cannot be created, written or closed.
bool write_output(const std::string& outputName, ByteView bytes);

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
