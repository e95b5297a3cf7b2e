#include "app/driver.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "app/console_text.hpp"
#include "app/output_name.hpp"
#include "app/output_stage.hpp"
#include "app/platform.hpp"
#include "app/run_status.hpp"
#include "wav/wav_header.hpp"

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
  return {{}, {}, false, kFailure};
}

// `header` is the scan's outcome that BadHeader carries.
constexpr OutcomeLine line_of(RunStatus status, HeaderStatus header) {
  switch (status) {
    case RunStatus::Usage:
      return {"USAGE: dravel filename.wav (output will be same filename.snd)\n", {}, false, kSuccess};
    case RunStatus::FileNotFound:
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

// Writes one whole console line at once. After a line that did not get through no later
// line is tried, so that a reader never sees a cut line followed by whole ones.
void say(bool& consoleFailed, std::string_view line) {
  if (!consoleFailed && !line.empty()) consoleFailed = !write_console(line);
}

std::optional<RunStatus> load_failure(LoadStatus status) {
  switch (status) {
    case LoadStatus::Ok:
      return std::nullopt;
    case LoadStatus::NotFound:
      return RunStatus::FileNotFound;
    case LoadStatus::NoMemory:
      return RunStatus::NoMemory;
  }
  return RunStatus::NoMemory;
}

void print_report(bool& consoleFailed, const std::string& inputPath, const PcmFormat& format) {
  const std::string name = escape_control_characters(inputPath);
  const char* const kReport =
      "OK:  File '%s' opened successfully [PCM, %i Hz, %i channel(s), %i bit per sample, %i samples]\n";
  const int length = std::snprintf(nullptr, 0, kReport, name.c_str(), format.sampleRate, format.channels,
                                   format.bitsPerSample, format.frameCount);
  std::string line(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) {
    std::snprintf(line.data(), line.size() + 1, kReport, name.c_str(), format.sampleRate, format.channels,
                  format.bitsPerSample, format.frameCount);
  }
  if (length < 0) consoleFailed = true;
  say(consoleFailed, line);
}

// Prints the outcome's line and gives its exit status; a console that could not be
// written fails the run.
int finish(bool& consoleFailed, RunStatus status, const std::string& inputPath,
           HeaderStatus header = HeaderStatus::Ok) {
  const OutcomeLine outcome = line_of(status, header);
  say(consoleFailed, outcome.namesInput ? std::string(outcome.text) + escape_control_characters(inputPath) +
                                              std::string(outcome.afterName)
                                        : std::string(outcome.text));
  if (!consoleFailed) return outcome.exitStatus;
  report_console_failure();
  return kFailure;
}

}  // namespace

int run_dravel(std::span<const char* const> args) {
  prepare_console();
  bool consoleFailed = false;
  say(consoleFailed, "dravel v1.02 by the dravel developers 27.04.07\n\n");
  if (args.size() < 2) return finish(consoleFailed, RunStatus::Usage, "");

  const std::string inputPath = args[1];
  const std::string outputName = make_output_name(inputPath);

  LoadedFile loaded = load_file_image(inputPath);
  if (const auto failure = load_failure(loaded.status)) return finish(consoleFailed, *failure, inputPath);

  const HeaderScan scan = decode_wav_header(view_of(loaded.image));
  if (scan.status != HeaderStatus::Ok) return finish(consoleFailed, RunStatus::BadHeader, inputPath, scan.status);

  print_report(consoleFailed, inputPath, scan.format);
  return finish(consoleFailed, run_output_stage(std::move(loaded.image), loaded.identity, scan.format, outputName),
                inputPath);
}

}  // namespace dravel
