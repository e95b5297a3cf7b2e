/*
 * Maps how a run ended to the text shown and the exit status, drawing both from one table so that
 * they cannot disagree. outcome_line and exit_status_of each look up line_of, which passes
 * BadHeader on to header_line for the exact reason. report_line stands apart and formats the
 * decoded input's properties itself. Nothing is printed or remembered here: each function hands
 * its result to the caller.
 */
#include "app/console_lines.hpp"

#include <cstdio>

#include "app/console_text.hpp"

namespace dravel {

namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;

// An outcome's console line and exit status. A line that names the input is `text`, the
// name as typed (escaped), then `afterName`; Done prints nothing.
struct OutcomeLine {
  // Both views point at string literals, so a returned OutcomeLine never dangles.
  std::string_view text;
  std::string_view afterName;
  bool namesInput;
  int exitStatus;
};

constexpr OutcomeLine header_line(HeaderStatus status) {
  switch (status) {
    case HeaderStatus::NoRiff:
      return {"ERR: RIFF chunk not found.\n", {}, false, kFailure};
    case HeaderStatus::NoWaveFmt:
      return {"ERR: WAVEfmt chunk not found.\n", {}, false, kFailure};
    case HeaderStatus::NotPcm:
      return {"ERR: Only unpacked PCM supported.\n", {}, false, kFailure};
    case HeaderStatus::BadChannels:
      return {"ERR: Only mono/stereo files supported.\n", {}, false, kFailure};
    case HeaderStatus::BadBits:
      return {"ERR: Only 8/16bit PCM supported.\n", {}, false, kFailure};
    case HeaderStatus::BadRate:
      return {"ERR: Only sample rates up to 2147483647 Hz supported.\n", {}, false, kFailure};
    case HeaderStatus::NoData:
      return {"ERR: DATA chunk not found.\n", {}, false, kFailure};
    case HeaderStatus::Ok:
      break;  // never a failure
  }
  // Reached for Ok or a value outside the enumeration: no text, yet still a failing status.
  return {{}, {}, false, kFailure};
}

// `header` is the scan's outcome that BadHeader carries.
constexpr OutcomeLine line_of(RunStatus status, HeaderStatus header) {
  switch (status) {
    case RunStatus::Usage:
      return {"USAGE: dravel filename.wav (output will be same filename.snd)\n", {}, false, kSuccess};
    case RunStatus::FileNotFound:
      // For the input a.wav the two halves give: ERR: File 'a.wav' not found.
      return {"ERR: File '", "' not found.\n", true, kFailure};
    case RunStatus::NoMemory:
      return {"ERR: Can`t allocate memory.\n", {}, false, kFailure};
    case RunStatus::BadHeader:
      return header_line(header);
    case RunStatus::CannotCreate:
      return {"ERR: Can't create output file\n", {}, false, kFailure};
    case RunStatus::Done:
      return {{}, {}, false, kSuccess};
  }
  return {{}, {}, false, kFailure};
}

}  // namespace

std::string outcome_line(RunStatus status, const std::string& inputPath, HeaderStatus header) {
  const OutcomeLine outcome = line_of(status, header);
  if (!outcome.namesInput) return std::string(outcome.text);
  return std::string(outcome.text) + escape_control_characters(inputPath) + std::string(outcome.afterName);
}

// Passing Ok loses nothing, since header_line gives kFailure for every HeaderStatus.
int exit_status_of(RunStatus status) { return line_of(status, HeaderStatus::Ok).exitStatus; }

std::optional<std::string> report_line(const std::string& inputPath, const PcmFormat& format) {
  const std::string name = escape_control_characters(inputPath);
  const char* const kReport =
      "OK:  File '%s' opened successfully [PCM, %i Hz, %i channel(s), %i bit per sample, %i samples]\n";
  // The first pass writes nothing and returns the length without the terminator, so that the
  // string can be sized exactly.
  const int length = std::snprintf(nullptr, 0, kReport, name.c_str(), format.sampleRate, format.channels,
                                   format.bitsPerSample, format.frameCount);
  if (length < 0) return std::nullopt;
  std::string line(static_cast<std::size_t>(length), '\0');
  // The extra byte is the string's own terminator, where snprintf puts its null; with size() alone
  // the final newline would be cut off.
  std::snprintf(line.data(), line.size() + 1, kReport, name.c_str(), format.sampleRate, format.channels,
                format.bitsPerSample, format.frameCount);
  return line;
}

}  // namespace dravel
