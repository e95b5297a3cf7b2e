#include "app/driver.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "app/console_lines.hpp"
#include "app/output_name.hpp"
#include "app/output_stage.hpp"
#include "app/platform.hpp"
#include "app/run_status.hpp"
#include "wav/wav_header.hpp"

namespace dravel {

namespace {

constexpr int kFailure = 1;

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

// Prints the outcome's line and gives its exit status; a console that could not be
// written fails the run.
int finish(bool& consoleFailed, RunStatus status, const std::string& inputPath,
           HeaderStatus header = HeaderStatus::Ok) {
  say(consoleFailed, outcome_line(status, inputPath, header));
  if (!consoleFailed) return exit_status_of(status);
  report_console_failure();
  return kFailure;
}

}  // namespace

int run_dravel(std::span<const char* const> args) {
  prepare_console();
  prepare_process();
  bool consoleFailed = false;
  say(consoleFailed, kBanner);
  if (args.size() < 2) return finish(consoleFailed, RunStatus::Usage, "");

  const std::string inputPath = args[1];
  const std::string outputName = make_output_name(inputPath);

  LoadedFile loaded = load_file_image(inputPath);
  if (const auto failure = load_failure(loaded.status)) return finish(consoleFailed, *failure, inputPath);

  const HeaderScan scan = decode_wav_header(view_of(loaded.image));
  if (scan.status != HeaderStatus::Ok) return finish(consoleFailed, RunStatus::BadHeader, inputPath, scan.status);

  const auto report = report_line(inputPath, scan.format);
  if (!report) consoleFailed = true;
  say(consoleFailed, report.value_or(""));
  return finish(consoleFailed, run_output_stage(std::move(loaded.image), loaded.identity, scan.format, outputName),
                inputPath);
}

}  // namespace dravel
