#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/pcm_format.hpp"

// Every call into the operating system lives behind these functions.
namespace dravel {

enum class LoadStatus { Ok, NotFound, NoMemory };

struct LoadedFile {
  LoadStatus status = LoadStatus::Ok;
  FileImage image;  // meaningful only when status is Ok
};

// The whole regular file at `path` as an image; bytes the file stops delivering while it
// is held read as zero. Anything that is not a regular file counts as not found, and is
// never waited on; a file of 2 GiB or more cannot be held.
LoadedFile load_file_image(const std::string& path);

// Zero-filled block of fresh pages, in large pages where the system offers them.
std::optional<ByteBlock> allocate_page_block(std::int32_t size);

// Writes `bytes` as the whole content of `outputName`: into a new file beside it that
// replaces it only once complete, so a failure leaves no partial file and an earlier
// output intact. False when the output cannot be created, written or closed.
bool write_output(const std::string& outputName, ByteView bytes);

}  // namespace dravel
