#pragma once

#include <string>

#include "app/run_status.hpp"
#include "core/pcm_format.hpp"

namespace dravel {

// Converts the image into the output stream and writes it to `outputName`. The image is
// released before the output file is touched. Returns Done, NoMemory or CannotCreate.
RunStatus run_output_stage(FileImage image, const PcmFormat& format, const std::string& outputName);

}  // namespace dravel
