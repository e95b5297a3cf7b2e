#include "app/driver.hpp"

#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>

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

// Standard output, and whether any line of the run failed to reach it.
struct Console {
  bool failed = false;
};

// Formats one console line and writes it at once. After a line that did not get through,
// no later line is tried, so a reader never sees a cut line followed by whole ones.
__attribute__((format(printf, 2, 3))) void say(Console& console, const char* format, ...) {
  if (console.failed) return;
  std::va_list arguments;
  va_start(arguments, format);
  std::va_list counting;
  va_copy(counting, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, counting);
  va_end(counting);
  std::string line(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(line.data(), line.size() + 1, format, arguments);
  va_end(arguments);
  if (length < 0 || !write_console(line)) console.failed = true;
}

// Prints the outcome's line and gives its exit status.
int print_outcome(Console& console, RunStatus status, const std::string& inputPath) {
  switch (status) {
    case RunStatus::Usage:
      say(console, "USAGE: dravel filename.wav (output will be same filename.snd)\n");
      return kSuccess;
    case RunStatus::FileNotFound:
      say(console, "ERR: File '%s' not found.\n", escape_control_characters(inputPath).c_str());
      return kFailure;
    case RunStatus::NoMemory:
      say(console, "ERR: Can`t allocate memory.\n");
      return kFailure;
    case RunStatus::NoRiff:
      say(console, "ERR: RIFF chunk not found.\n");
      return kFailure;
    case RunStatus::NoWaveFmt:
      say(console, "ERR: WAVEfmt chunk not found.\n");
      return kFailure;
    case RunStatus::NotPcm:
      say(console, "ERR: Only unpacked PCM supported.\n");
      return kFailure;
    case RunStatus::BadChannels:
      say(console, "ERR: Only mono/stereo files supported.\n");
      return kFailure;
    case RunStatus::BadBits:
      say(console, "ERR: Only 8/16bit PCM supported.\n");
      return kFailure;
    case RunStatus::BadRate:
      say(console, "ERR: Only sample rates up to 2147483647 Hz supported.\n");
      return kFailure;
    case RunStatus::NoData:
      say(console, "ERR: DATA chunk not found.\n");
      return kFailure;
    case RunStatus::CannotCreate:
      say(console, "ERR: Can't create output file\n");
      return kFailure;
    case RunStatus::Done:
      return kSuccess;
  }
  return kFailure;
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

void print_report(Console& console, const std::string& inputPath, const PcmFormat& format) {
  say(console, "OK:  File '%s' opened successfully [PCM, %i Hz, %i channel(s), %i bit per sample, %i samples]\n",
      escape_control_characters(inputPath).c_str(), format.sampleRate, format.channels, format.bitsPerSample,
      format.frameCount);
}

// Prints the outcome's line; a console that could not be written fails the run.
int finish(Console& console, RunStatus status, const std::string& inputPath) {
  const int exit_status = print_outcome(console, status, inputPath);
  if (!console.failed) return exit_status;
  report_console_failure();
  return kFailure;
}

}  // namespace

int run_dravel(std::span<const char* const> args) {
  prepare_console();
  Console console;
  say(console, "dravel v1.02 by the dravel developers 27.04.07\n\n");
  if (args.size() < 2) return finish(console, RunStatus::Usage, "");

  const std::string inputPath = args[1];
  const std::string outputName = make_output_name(inputPath);

  LoadedFile loaded = load_file_image(inputPath);
  if (const auto failure = load_failure(loaded.status)) return finish(console, *failure, inputPath);

  const HeaderScan scan = decode_wav_header(view_of(loaded.image));
  if (const auto failure = header_failure(scan.status)) return finish(console, *failure, inputPath);

  print_report(console, inputPath, scan.format);
  return finish(console, run_output_stage(std::move(loaded.image), loaded.identity, scan.format, outputName), inputPath);
}

}  // namespace dravel
