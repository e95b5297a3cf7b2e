// Faults of the input and of the file system, run through the built binary: each ends
// with its exact line and status, no stray file, and an earlier output left intact.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "tests/binary_runner.hpp"
#include "tests/conversion_fixture.hpp"

namespace dravel {
namespace {

using namespace dravel::testing;

const Bytes kEarlierOutput = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};

// Four seconds of 44.1 kHz 8-bit mono: a 64256-byte stream.
Bytes four_second_wav() { return make_wav({.sampleRate = 44100}, Bytes(4 * 44100, 0x90)); }

const std::string kFourSecondReport =
    "OK:  File 'in.wav' opened successfully [PCM, 44100 Hz, 1 channel(s), 8 bit per sample, 176400 samples]\n";

bool can_drop_privileges() { return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0; }

struct FaultCase {
  const char* name;
  std::function<void(const ScratchDirectory&)> setup;
  std::string argument;
  RunOptions options;
  int status;
  std::string lines;  // after the banner
  std::set<std::string> entriesAfter;
  std::optional<Bytes> outputAfter;  // content of in.raw afterwards
};

std::vector<FaultCase> fault_cases() {
  const auto input = [](const ScratchDirectory& dir) { write_file(dir / "in.wav", four_second_wav()); };
  const auto input_and_earlier_output = [input](const ScratchDirectory& dir) {
    input(dir);
    write_file(dir / "in.raw", kEarlierOutput);
  };
  const auto sparse_input = [](std::uintmax_t size) {
    return [size](const ScratchDirectory& dir) {
      write_file(dir / "in.wav", four_second_wav());
      fs::resize_file(dir / "in.wav", size);
    };
  };
  const std::string cannot_create = kFourSecondReport + "ERR: Can't create output file\n";
  return {
      {"file size limit, no earlier output",
       input,
       "in.wav",
       {.fileSizeLimit = 20000},
       1,
       cannot_create,
       {"in.wav"},
       std::nullopt},
      {"file size limit, earlier output",
       input_and_earlier_output,
       "in.wav",
       {.fileSizeLimit = 20000},
       1,
       cannot_create,
       {"in.raw", "in.wav"},
       kEarlierOutput},
      {"directory at the output name",
       [input](const ScratchDirectory& dir) {
         input(dir);
         fs::create_directory(dir / "in.raw");
       },
       "in.wav",
       {},
       1,
       cannot_create,
       {"in.raw", "in.wav"},
       std::nullopt},
      {"input named .raw is replaced by its own output",
       [](const ScratchDirectory& dir) {
         write_file(dir / "in.raw", make_wav({}, values8({40, 40})));
       },
       "in.raw",
       {},
       0,
       "OK:  File 'in.raw' opened successfully [PCM, 16000 Hz, 1 channel(s), 8 bit per sample, 2 samples]\n",
       {"in.raw"},
       Bytes(256, 10)},
      {"directory as input",
       [](const ScratchDirectory& dir) { fs::create_directory(dir / "in.wav"); },
       "in.wav",
       {},
       1,
       "ERR: File 'in.wav' not found.\n",
       {"in.wav"},
       std::nullopt},
      {"FIFO without a writer as input",
       [](const ScratchDirectory& dir) { ASSERT_EQ(mkfifo((dir / "in.wav").c_str(), 0644), 0); },
       "in.wav",
       {},
       1,
       "ERR: File 'in.wav' not found.\n",
       {"in.wav"},
       std::nullopt},
      {"device as input",
       [](const ScratchDirectory&) {},
       "/dev/zero",
       {},
       1,
       "ERR: File '/dev/zero' not found.\n",
       {},
       std::nullopt},
      {"file of 2 GiB",
       sparse_input(std::uintmax_t{1} << 31),
       "in.wav",
       {},
       1,
       "ERR: Can`t allocate memory.\n",
       {"in.wav"},
       std::nullopt},
      {"file of 4 GiB and a little",
       sparse_input((std::uintmax_t{1} << 32) + 44),
       "in.wav",
       {},
       1,
       "ERR: Can`t allocate memory.\n",
       {"in.wav"},
       std::nullopt},
  };
}

TEST(Faults, TableOfInputAndFileSystemFaults) {
  for (const FaultCase& c : fault_cases()) {
    SCOPED_TRACE(c.name);
    const ScratchDirectory dir;
    c.setup(dir);
    const RunResult run = run_dravel_binary(dir.path, {c.argument}, c.options);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.console, kBanner + c.lines);
    EXPECT_EQ(dir.entries(), c.entriesAfter);
    if (c.outputAfter) {
      EXPECT_EQ(read_file(dir / "in.raw"), *c.outputAfter);
    }
    if (fs::is_directory(dir / "in.raw")) {
      EXPECT_TRUE(fs::is_empty(dir / "in.raw"));
    }
  }
}

TEST(Faults, AnOutputTheUserMayNotWriteIsLeftAlone) {
  if (!can_drop_privileges()) GTEST_SKIP() << "needs root and setpriv to run as an unprivileged user";
  const ScratchDirectory dir;
  fs::permissions(dir.path, fs::perms::all);
  write_file(dir / "in.wav", four_second_wav());
  write_file(dir / "in.raw", kEarlierOutput);
  fs::permissions(dir / "in.raw", static_cast<fs::perms>(0444));

  const RunResult run = run_dravel_binary(dir.path, {"in.wav"}, {.asNobody = true});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.console, kBanner + kFourSecondReport + "ERR: Can't create output file\n");
  EXPECT_EQ(read_file(dir / "in.raw"), kEarlierOutput);
  EXPECT_EQ(dir.entries(), (std::set<std::string>{"in.raw", "in.wav"}));
}

TEST(Faults, AnUnwritableDirectoryGivesTheCreateLine) {
  if (!can_drop_privileges()) GTEST_SKIP() << "needs root and setpriv to run as an unprivileged user";
  const ScratchDirectory dir;
  fs::permissions(dir.path, static_cast<fs::perms>(0755));
  write_file(dir / "in.wav", four_second_wav());

  const RunResult run = run_dravel_binary(dir.path, {"in.wav"}, {.asNobody = true});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.console, kBanner + kFourSecondReport + "ERR: Can't create output file\n");
  EXPECT_EQ(dir.entries(), std::set<std::string>{"in.wav"});
}

TEST(Faults, AHeaderCutAtEveryLengthGetsTheLineOfWhatIsMissing) {
  const Bytes whole = make_wav({.channels = 2, .sampleRate = 22050, .bitsPerSample = 16}, Bytes(4 * 8, 0x10));
  const ScratchDirectory dir;
  for (std::size_t length = 0; length <= whole.size(); ++length) {
    SCOPED_TRACE(length);
    write_file(dir / "in.wav", first_bytes(whole, length));
    const RunResult run = run_dravel_binary(dir.path, {"in.wav"});
    const std::string expected =
        length < 5    ? "ERR: RIFF chunk not found.\n"
        : length < 36 ? "ERR: WAVEfmt chunk not found.\n"
        : length < 44 ? "ERR: DATA chunk not found.\n"
                      : "OK:  File 'in.wav' opened successfully [PCM, 22050 Hz, 2 channel(s), 16 bit per sample, " +
                            std::to_string((length - 44) / 4) + " samples]\n";
    EXPECT_EQ(run.console, kBanner + expected);
    EXPECT_EQ(run.status, length < 44 ? 1 : 0);
    EXPECT_EQ(read_file(dir / "in.raw").size(), length < 44 ? 0u : 256u);
    fs::remove(dir / "in.raw");
  }
}

TEST(Faults, PlaceholderAndOversizeDataSizesCountOnlyTheFramesPresent) {
  constexpr std::uint32_t kSizes[] = {0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 0x7FFFF000, 4 * 16000 + 4};
  for (const std::uint32_t size : kSizes) {
    SCOPED_TRACE(size);
    const ScratchDirectory dir;
    write_file(dir / "in.wav", make_wav({.channels = 2, .bitsPerSample = 16, .declaredDataSize = size},
                                        samples16(std::vector<std::int16_t>(2 * 16000 + 1, 0x1400))));
    const RunResult run = run_dravel_binary(dir.path, {"in.wav"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.console,
              kBanner +
                  "OK:  File 'in.wav' opened successfully [PCM, 16000 Hz, 2 channel(s), 16 bit per sample, "
                  "16000 samples]\n");
    EXPECT_EQ(read_file(dir / "in.raw"), Bytes(16128, 5));
  }
}

}  // namespace
}  // namespace dravel
