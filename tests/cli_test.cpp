// Runs the built binary: console lines, exit statuses and the file it writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "dsp/resampler.hpp"
#include "tests/binary_runner.hpp"
#include "tests/conversion_fixture.hpp"
#include "tests/system_arrangements.hpp"

namespace dravel {
namespace {

using namespace dravel::testing;

// Builds the success line, compared byte for byte, two spaces after "OK:" included; `read_console`
// in the Windows runner waits for that same prefix. The last number counts frames, not single
// channel values. `path` goes in unescaped, so this fits names without control characters.
std::string report(const std::string& path, int rate, int channels, int bits, int frames) {
  return "OK:  File '" + path + "' opened successfully [PCM, " + std::to_string(rate) + " Hz, " +
         std::to_string(channels) + " channel(s), " + std::to_string(bits) + " bit per sample, " +
         std::to_string(frames) + " samples]\n";
}

// Success here means status 0 with no file made, so the scratch directory must still be empty
// after the run.
TEST(Console, WithoutAnArgumentPrintsTheUsageLineAndSucceeds) {
  const ScratchDirectory dir;
  const RunResult run = run_dravel_binary(dir.path, {});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.console, kBanner + "USAGE: dravel filename.wav (output will be same filename.snd)\n");
  EXPECT_TRUE(dir.entries().empty());
}

// Every case runs in a scratch directory of its own, so an output left by one refusal cannot hide
// in the next.
TEST(Console, EachRefusedInputGetsItsOwnLineAndStatusOne) {
  struct RefusalCase {
    const char* name;
    Bytes content;
    const char* line;
  };
  const Bytes samples = values8({1, 2, 3});
  // The cuts follow the WAV header layout: the 16 bytes of format fields span offsets 20 to 35, so
  // 30 bytes end inside them, while 36 keep them whole and end before the data chunk. The rate
  // 0x80000000 is 2147483648, one more than the largest accepted.
  const RefusalCase cases[] = {
      {"empty file", {}, "ERR: RIFF chunk not found.\n"},
      {"no RIFF", Bytes(100, 'x'), "ERR: RIFF chunk not found.\n"},
      {"cut in the format fields", first_bytes(make_wav({}, samples), 30), "ERR: WAVEfmt chunk not found.\n"},
      {"float", make_wav({.formatTag = 3}, samples), "ERR: Only unpacked PCM supported.\n"},
      {"three channels", make_wav({.channels = 3}, samples), "ERR: Only mono/stereo files supported.\n"},
      {"24 bits", make_wav({.bitsPerSample = 24}, samples), "ERR: Only 8/16bit PCM supported.\n"},
      {"rate 2^31", make_wav({.sampleRate = 0x80000000}, samples),
       "ERR: Only sample rates up to 2147483647 Hz supported.\n"},
      {"no data", first_bytes(make_wav({}, {}), 36), "ERR: DATA chunk not found.\n"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDirectory dir;
    write_file(dir / "in.wav", c.content);
    const RunResult run = run_dravel_binary(dir.path, {"in.wav"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.console, kBanner + c.line);
    // The input alone may remain: a refused run must not leave even an empty output behind.
    EXPECT_EQ(dir.entries(), std::set<std::string>{"in.wav"});
  }
}

// The empty name must reach the program as a real argument; if it were dropped on the way, the run
// would print the usage line and succeed. The three runs can share one directory because none may
// create anything, which the check after the loop confirms.
TEST(Console, AMissingFileIsNamedAsTyped) {
  const ScratchDirectory dir;
  for (const std::string path : {"nothing.wav", "", "no/such/dir/x.wav"}) {
    SCOPED_TRACE(path);
    const RunResult run = run_dravel_binary(dir.path, {path});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.console, kBanner + "ERR: File '" + path + "' not found.\n");
  }
  EXPECT_TRUE(dir.entries().empty());
}

TEST(Conversion, WritesTheStreamBesideTheInputAndIgnoresFurtherArguments) {
  const ScratchDirectory dir;
  write_file(dir / "voice.wav", make_wav({.sampleRate = 8000}, values8({0, 16})));
  const RunResult run = run_dravel_binary(dir.path, {"voice.wav", "ignored", "--also-ignored"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.console, kBanner + report("voice.wav", 8000, 1, 8, 2));
  // Output values are a quarter of the 8-bit samples: 0 stays 0, 16 becomes 4, and the 2 lies
  // between them. The last value is then held to the end of the 256 bytes.
  Bytes expected(256, 4);
  expected[0] = 0;
  expected[1] = 2;
  EXPECT_EQ(read_file(dir / "voice.raw"), expected);
  // The exact listing also shows that the further arguments produced no files.
  EXPECT_EQ(dir.entries(), (std::set<std::string>{"voice.raw", "voice.wav"}));
}

#ifndef _WIN32
// A plain create asks for 0666 less the mask: 022 gives 0644, 027 gives 0640 and 0 gives 0666. The
// directory must be new for each mask, since an output that already exists keeps the permissions
// it had.
TEST(Conversion, ANewOutputGetsThePermissionsOfAPlainCreate) {
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    const ScratchDirectory dir;
    write_file(dir / "in.wav", make_wav({}, values8({1})));
    ASSERT_EQ(run_dravel_binary(dir.path, {"in.wav"}, {.umask = mask}).status, 0);
    EXPECT_EQ(fs::status(dir / "in.raw").permissions(), static_cast<fs::perms>(0666 & ~mask));
  }
}

TEST(Conversion, AReplacedOutputKeepsItsPermissionsAndASymlinkIsWrittenThrough) {
  const ScratchDirectory dir;
  write_file(dir / "in.wav", make_wav({}, values8({40})));
  fs::create_directory(dir / "elsewhere");
  write_file(dir / "elsewhere" / "target.raw", Bytes(7, 1));
  // 0640 differs from the 0644 that a create under the common mask 022 gives, so a target made
  // anew would show.
  fs::permissions(dir / "elsewhere" / "target.raw", static_cast<fs::perms>(0640));
  // The link's target is relative, so it resolves from the directory holding the link.
  fs::create_symlink("elsewhere/target.raw", dir / "in.raw");

  ASSERT_EQ(run_dravel_binary(dir.path, {"in.wav"}).status, 0);
  EXPECT_TRUE(fs::is_symlink(dir / "in.raw"));
  // One sample of 40 gives 256 bytes of 10, and none of the seven earlier bytes survive.
  EXPECT_EQ(read_file(dir / "elsewhere" / "target.raw"), Bytes(256, 10));
  EXPECT_EQ(fs::status(dir / "elsewhere" / "target.raw").permissions(), static_cast<fs::perms>(0640));
  EXPECT_EQ(dir.entries(), (std::set<std::string>{"elsewhere", "in.raw", "in.wav"}));
}
#endif  // _WIN32

// Noise of `seconds` at `rate`, and the bytes the reference conversion makes of it.
struct LongInput {
  DecodedWav wav;
  Bytes expected;
};

// The fixed seed makes the noise repeatable. `std::size_t` comes first so that the whole product
// is computed in that width. The fields must describe an input that has an output length, because
// the optional is dereferenced unchecked.
LongInput long_input(const WavFields& fields, std::size_t seconds) {
  const Bytes samples =
      noise(std::size_t{fields.sampleRate} * fields.channels * fields.bitsPerSample / 8 * seconds, 12345);
  LongInput input{decoded(fields, samples), {}};
  std::vector<std::int8_t> reference(
      static_cast<std::size_t>(*output_length_for(input.wav.format.frameCount, input.wav.format.sampleRate)));
  resample_to_stream(input.wav.image, input.wav.format, reference);
  input.expected.assign(reference.begin(), reference.end());
  return input;
}

// Streams long enough to be converted on threads: every path the output can take gets
// every byte of the reference. The 8 kHz input is smaller than its output, so an input
// rewritten in place by its own output would lose bytes still to be read if the writing
// began before the converting ended.
TEST(Conversion, ALongStreamGetsTheReferenceBytesOnEveryWayTheOutputIsWritten) {
  // The sample data comes to 44100 * 2 * 2 * 70 = 12,348,000 bytes for the first input and 8000 *
  // 300 = 2,400,000 for the second.
  const LongInput inputs[] = {long_input({.channels = 2, .sampleRate = 44100, .bitsPerSample = 16}, 70),
                              long_input({.channels = 1, .sampleRate = 8000, .bitsPerSample = 8}, 300)};
  // `input` is the name the WAV is stored under; "in.raw" makes input and output the same file.
  // `setup` runs once the input exists, so it may link to it.
  struct OutputCase {
    const char* name;
    const char* input;
    std::function<void(const ScratchDirectory&)> setup;
  };
  const OutputCase cases[] = {
      {"new output", "in.wav", [](const ScratchDirectory&) {}},
      {"earlier output replaced", "in.wav",
       [](const ScratchDirectory& dir) { write_file(dir / "in.raw", Bytes(9, 1)); }},
      {"output with a second link, written in place", "in.wav",
       [](const ScratchDirectory& dir) {
         write_file(dir / "in.raw", Bytes(9, 1));
         fs::create_hard_link(dir / "in.raw", dir / "link.raw");
       }},
      {"input replaced by its own output", "in.raw", [](const ScratchDirectory&) {}},
      {"input with a second link rewritten in place by its own output", "in.raw",
       [](const ScratchDirectory& dir) { fs::create_hard_link(dir / "in.raw", dir / "link.raw"); }},
  };
  for (const LongInput& input : inputs) {
    for (const OutputCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << input.wav.format.sampleRate << " Hz, " << c.name);
      const ScratchDirectory dir;
      write_file(dir / c.input, input.wav.image);
      c.setup(dir);
      const bool linked = fs::exists(dir / "link.raw");
      // Must be read before the run, which may rewrite the file this link shares.
      const Bytes linkBefore = linked ? read_file(dir / "link.raw") : Bytes{};
      ASSERT_EQ(run_dravel_binary(dir.path, {c.input}).status, 0);
      // Compared inside `EXPECT_TRUE` so that a mismatch does not print megabytes of stream.
      EXPECT_TRUE(read_file(dir / "in.raw") == input.expected);
      if (linked) {
#ifdef _WIN32
        // Windows always puts a new file under the name: another link keeps the old one.
        EXPECT_TRUE(read_file(dir / "link.raw") == linkBefore);
#else
        // Writing in place keeps both names on one file, so the link shows the new stream too.
        EXPECT_TRUE(read_file(dir / "link.raw") == input.expected);
#endif
      }
    }
  }
}

}  // namespace
}  // namespace dravel
