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
  std::string_view text;
  std::string_view afterName;
  bool namesInput;
  int exitStatus;
};

constexpr OutcomeLine line_of(RunStatus status) {
  switch (status) {
    case RunStatus::Usage:
      return {"USAGE: dravel filename.wav (output will be same filename.snd)\n", {}, false, kSuccess};
    case RunStatus::FileNotFound:
      return {"ERR: File '", "' not found.\n", true, kFailure};
    case RunStatus::NoMemory:
      return {"ERR: Can`t allocate memory.\n", {}, false, kFailure};
    case RunStatus::NoRiff:
      return {"ERR: RIFF chunk not found.\n", {}, false, kFailure};
    case RunStatus::NoWaveFmt:
      return {"ERR: WAVEfmt chunk not found.\n", {}, false, kFailure};
    case RunStatus::NotPcm:
      return {"ERR: Only unpacked PCM supported.\n", {}, false, kFailure};
    case RunStatus::BadChannels:
      return {"ERR: Only mono/stereo files supported.\n", {}, false, kFailure};
    case RunStatus::BadBits:
      return {"ERR: Only 8/16bit PCM supported.\n", {}, false, kFailure};
    case RunStatus::BadRate:
      return {"ERR: Only sample rates up to 2147483647 Hz supported.\n", {}, false, kFailure};
    case RunStatus::NoData:
      return {"ERR: DATA chunk not found.\n", {}, false, kFailure};
    case RunStatus::CannotCreate:
      return {"ERR: Can't create output file\n", {}, false, kFailure};
    case RunStatus::Done:
      return {{}, {}, false, kSuccess};
  }
  return {{}, {}, false, kFailure};
}

}  // namespace

std::string outcome_line(RunStatus status, const std::string& inputPath) {
  const OutcomeLine outcome = line_of(status);
  if (!outcome.namesInput) return std::string(outcome.text);
  return std::string(outcome.text) + escape_control_characters(inputPath) + std::string(outcome.afterName);
}

int exit_status_of(RunStatus status) { return line_of(status).exitStatus; }

std::optional<std::string> report_line(const std::string& inputPath, const PcmFormat& format) {
  const std::string name = escape_control_characters(inputPath);
  const char* const kReport =
      "OK:  File '%s' opened successfully [PCM, %i Hz, %i channel(s), %i bit per sample, %i samples]\n";
  const int length = std::snprintf(nullptr, 0, kReport, name.c_str(), format.sampleRate, format.channels,
                                   format.bitsPerSample, format.frameCount);
  if (length < 0) return std::nullopt;
  std::string line(static_cast<std::size_t>(length), '\0');
  std::snprintf(line.data(), line.size() + 1, kReport, name.c_str(), format.sampleRate, format.channels,
                format.bitsPerSample, format.frameCount);
  return line;
}

std::optional<RunStatus> header_failure(HeaderStatus status) {
  switch (status) {
    case HeaderStatus::Ok:
      return std::nullopt;
    case HeaderStatus::NoRiff:
      return RunStatus::NoRiff;
    case HeaderStatus::NoWaveFmt:
      return RunStatus::NoWaveFmt;
    case HeaderStatus::NotPcm:
      return RunStatus::NotPcm;
    case HeaderStatus::BadChannels:
      return RunStatus::BadChannels;
    case HeaderStatus::BadBits:
      return RunStatus::BadBits;
    case HeaderStatus::BadRate:
      return RunStatus::BadRate;
    case HeaderStatus::NoData:
      return RunStatus::NoData;
  }
  return RunStatus::NoRiff;
}

}  // namespace dravel
