#include "app/driver.hpp"

#include <cstdio>
#include <optional>
#include <string>

#include "app/output_name.hpp"
#include "app/output_stage.hpp"
#include "app/platform.hpp"
#include "app/run_status.hpp"
#include "wav/wav_header.hpp"

namespace dravel {

namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;

// Prints the outcome's line and gives its exit status.
int finish(RunStatus status, const std::string& inputPath) {
  switch (status) {
    case RunStatus::Usage:
      std::printf("USAGE: dravel filename.wav (output will be same filename.snd)\n");
      return kSuccess;
    case RunStatus::FileNotFound:
      std::printf("ERR: File '%s' not found.\n", inputPath.c_str());
      return kFailure;
    case RunStatus::NoMemory:
      std::printf("ERR: Can`t allocate memory.\n");
      return kFailure;
    case RunStatus::NoRiff:
      std::printf("ERR: RIFF chunk not found.\n");
      return kFailure;
    case RunStatus::NoWaveFmt:
      std::printf("ERR: WAVEfmt chunk not found.\n");
      return kFailure;
    case RunStatus::NotPcm:
      std::printf("ERR: Only unpacked PCM supported.\n");
      return kFailure;
    case RunStatus::BadChannels:
      std::printf("ERR: Only mono/stereo files supported.\n");
      return kFailure;
    case RunStatus::BadBits:
      std::printf("ERR: Only 8/16bit PCM supported.\n");
      return kFailure;
    case RunStatus::BadRate:
      std::printf("ERR: Only sample rates up to 2147483647 Hz supported.\n");
      return kFailure;
    case RunStatus::NoData:
      std::printf("ERR: DATA chunk not found.\n");
      return kFailure;
    case RunStatus::CannotCreate:
      std::printf("ERR: Can't create output file\n");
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

void print_report(const std::string& inputPath, const PcmFormat& format) {
  std::printf("OK:  File '%s' opened successfully [PCM, %i Hz, %i channel(s), %i bit per sample, %i samples]\n",
              inputPath.c_str(), format.sampleRate, format.channels, format.bitsPerSample, format.frameCount);
}

}  // namespace

int run_dravel(std::span<const char* const> args) {
  std::printf("dravel v1.02 by the dravel developers 27.04.07\n\n");
  if (args.size() < 2) return finish(RunStatus::Usage, "");

  const std::string inputPath = args[1];
  const std::string outputName = make_output_name(inputPath);

  LoadedFile loaded = load_file_image(inputPath);
  if (const auto failure = load_failure(loaded.status)) return finish(*failure, inputPath);

  const HeaderScan scan = decode_wav_header(view_of(loaded.image));
  if (const auto failure = header_failure(scan.status)) return finish(*failure, inputPath);

  print_report(inputPath, scan.format);
  return finish(run_output_stage(std::move(loaded.image), scan.format, outputName), inputPath);
}

}  // namespace dravel
