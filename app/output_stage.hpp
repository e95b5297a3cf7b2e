#pragma once

#include <string>

#include "app/platform.hpp"
#include "app/run_status.hpp"
#include "core/pcm_format.hpp"

namespace dravel {

// Converts the image into the output stream and writes it to `outputName` while it is
// converted, in chunks, so that memory stays bounded whatever the length; an output that
// is the input itself is written only once the whole stream exists. Returns Done,
// NoMemory or CannotCreate.
RunStatus run_output_stage(FileImage image, const FileIdentity& input, const PcmFormat& format,
                           const std::string& outputName);

}  // namespace dravel
