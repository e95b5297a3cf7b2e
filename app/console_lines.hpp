#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/run_status.hpp"
#include "core/pcm_format.hpp"
#include "wav/wav_header.hpp"

// The texts a run shows, free of any console, so that every front end of the converter
// shows the same lines.
namespace dravel {

inline constexpr std::string_view kBanner = "dravel v1.02 by the dravel developers 27.04.07\n\n";

// The line a run that ends with `status` prints, naming `inputPath` (escaped) where the line
// does; `header` is the scan's outcome that BadHeader carries. Empty for Done.
std::string outcome_line(RunStatus status, const std::string& inputPath, HeaderStatus header = HeaderStatus::Ok);

// The exit status of a run that ends with `status`.
int exit_status_of(RunStatus status);

// The line that reports a decoded input; nothing when it cannot be formatted.
std::optional<std::string> report_line(const std::string& inputPath, const PcmFormat& format);

}  // namespace dravel
