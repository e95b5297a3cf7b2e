// Faults of the input and of the output name that every system shares, run through the
// built binary: each ends with its exact lines and status, and leaves exactly the files it
// should. What only POSIX systems can arrange at the output name is in output_fault_test.cpp.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <iostream>

#include "tests/binary_runner.hpp"
#include "tests/conversion_fixture.hpp"
#include "tests/system_arrangements.hpp"

namespace dravel {
namespace {

using namespace dravel::testing;

// Seven bytes, unlike the new stream in length and content, so an output that was not rewritten,
// or kept part of the old bytes, fails the comparison.
const Bytes kEarlierOutput = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};

// Four seconds of 44.1 kHz 8-bit mono: a 64256-byte stream.
Bytes four_second_wav() { return make_wav({.sampleRate = 44100}, Bytes(std::size_t{4} * 44100, 0x90)); }
// Four seconds at the output's 16 kHz are 64000 samples, already a multiple of 256, and the stream
// still ends with one more block of 256: 64256. The input byte 0x90 lies 16 above the 8-bit
// midpoint of 128, and the stream holds a quarter of that, 4, through the padding too.
const Bytes kFourSecondStream(64256, 4);

// What the directory holds before the run.
enum class Given {
  Input,              // in.wav
  DirectoryAtOutput,  // in.wav, and a directory at in.raw
  RawInput,           // in.raw holding a two-sample WAV
  DirectoryAsInput,   // a directory at in.wav
  FifoAsInput,        // a FIFO nobody writes at in.wav
  SparseInput2GiB,    // in.wav of 2 GiB
  SparseInput4GiB,    // in.wav of 4 GiB and a little
  InputWithLongName,  // a 253-byte name, whose output name would be too long
};

// The name has no extension, so adding ".raw" makes 257 bytes, over the usual limit of 255 for one
// name, while the input itself can still be created and opened.
const std::string kLongName(253, 'n');

// One run of the binary. The directory listing is compared as a whole, so a stray temporary file
// fails the row as surely as a missing output; without outputAfter the content of in.raw is not
// looked at.
struct InputFaultRow {
  const char* name;
  Given given;
  std::string argument;
  int status;
  std::string lines;  // after the banner
  std::set<std::string> entriesAfter;
  std::optional<Bytes> outputAfter = std::nullopt;  // of in.raw
};

void arrange(const ScratchDirectory& dir, Given given) {
  switch (given) {
    case Given::Input:
      write_file(dir / "in.wav", four_second_wav());
      return;
    case Given::DirectoryAtOutput:
      write_file(dir / "in.wav", four_second_wav());
      fs::create_directory(dir / "in.raw");
      return;
    case Given::RawInput:
      write_file(dir / "in.raw", make_wav({}, values8({40, 40})));
      return;
    case Given::DirectoryAsInput:
      fs::create_directory(dir / "in.wav");
      return;
    case Given::FifoAsInput:
      EXPECT_TRUE(make_fifo(dir / "in.wav"));
      return;
    case Given::SparseInput2GiB:
    case Given::SparseInput4GiB:
      write_file(dir / "in.wav", four_second_wav());
      // Growing the file keeps the valid header in front without writing gigabytes of data. 2^31
      // is one more than a signed 32-bit size can hold; 2^32 + 44 cut to 32 bits would be 44, the
      // length of a bare header, and would pass for an empty WAV.
      fs::resize_file(dir / "in.wav",
                      given == Given::SparseInput2GiB ? std::uintmax_t{1} << 31 : (std::uintmax_t{1} << 32) + 44);
      return;
    case Given::InputWithLongName:
      write_file(dir / kLongName, four_second_wav());
      return;
  }
}

TEST(Faults, TableOfInputAndOutputNameFaults) {
  // 176400 samples are 4 * 44100. The line comes before the output error because the input is
  // reported before the output is created.
  const std::string report =
      "OK:  File 'in.wav' opened successfully [PCM, 44100 Hz, 1 channel(s), 8 bit per sample, 176400 samples]\n";
  const InputFaultRow rows[] = {
      {"directory at the output name",
       Given::DirectoryAtOutput,
       "in.wav",
       1,
       report + "ERR: Can't create output file\n",
       {"in.raw", "in.wav"}},
      {"input named .raw is replaced by its own output",
       Given::RawInput,
       "in.raw",
       0,
       "OK:  File 'in.raw' opened successfully [PCM, 16000 Hz, 1 channel(s), 8 bit per sample, 2 samples]\n",
       {"in.raw"},
       Bytes(256, 10)},
      {"directory as input", Given::DirectoryAsInput, "in.wav", 1, "ERR: File 'in.wav' not found.\n", {"in.wav"}},
      {"FIFO without a writer as input",
       Given::FifoAsInput,
       "in.wav",
       1,
       "ERR: File 'in.wav' not found.\n",
       {"in.wav"}},
      {"device as input", Given::Input, "/dev/zero", 1, "ERR: File '/dev/zero' not found.\n", {"in.wav"}},
      {"file of 2 GiB", Given::SparseInput2GiB, "in.wav", 1, "ERR: Can`t allocate memory.\n", {"in.wav"}},
      {"file of 4 GiB and a little", Given::SparseInput4GiB, "in.wav", 1, "ERR: Can`t allocate memory.\n", {"in.wav"}},
      {"output name longer than the system allows",
       Given::InputWithLongName,
       kLongName,
       1,
       "OK:  File '" + kLongName +
           "' opened successfully [PCM, 44100 Hz, 1 channel(s), 8 bit per sample, 176400 samples]\n"
           "ERR: Can't create output file\n",
       {kLongName}},
  };
  for (const InputFaultRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Skipping by hand lets the remaining rows run; GTEST_SKIP would leave the whole test here.
    if (row.given == Given::FifoAsInput && !kPosixOnlySkip.empty()) {
      std::cout << "row skipped, \"" << row.name << "\": " << kPosixOnlySkip << "\n";
      continue;
    }
    // A new directory for each row, so that the exact listing below cannot contain entries of an
    // earlier row.
    const ScratchDirectory dir;
    arrange(dir, row.given);
    const RunResult run = run_dravel_binary(dir.path, {row.argument});
    EXPECT_EQ(run.status, row.status);
    EXPECT_EQ(run.console, kBanner + row.lines);
    EXPECT_EQ(dir.entries(), row.entriesAfter);
    if (row.outputAfter) {
      EXPECT_EQ(read_file(dir / "in.raw"), *row.outputAfter);
    }
  }
}

#ifndef _WIN32
// A directory path of 15 names of 255 bytes: with a 255-byte file name in it, a path of
// 4095 bytes, the longest a plain open accepts. Made and read one level at a time, since
// the whole path from the root would be too long for the system.
struct DeepDirectory {
  // Each level adds 255 bytes and a slash: 15 * 256 = 3840, and a 255-byte file name makes 4095,
  // which leaves one byte for the terminating null in Linux's 4096. The length assertion in the
  // test depends on this number.
  static constexpr int kLevels = 15;
  // Ends in a slash, so a file name is appended to it directly.
  std::string relative;  // from the scratch directory

  explicit DeepDirectory(const ScratchDirectory& dir) {
    const std::string level(255, 'd');
    int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < kLevels; ++i) {
      mkdirat(fd, level.c_str(), 0755);
      // The child is opened relative to its parent, so the parent may be closed only afterwards;
      // one descriptor is carried from level to level.
      const int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
      close(fd);
      fd = next;
      relative += level + "/";
    }
    close(fd);
  }

  // Opens the deepest directory.
  int open_deepest(const ScratchDirectory& dir) const {
    // The caller must close the descriptor returned. If a level cannot be opened, the loop stops
    // and the result is -1.
    int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    const std::string level(255, 'd');
    for (int i = 0; i < kLevels && fd >= 0; ++i) {
      const int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
      close(fd);
      fd = next;
    }
    return fd;
  }

  void write(const ScratchDirectory& dir, const std::string& name, const Bytes& bytes) const {
    const int directory = open_deepest(dir);
    const int fd = openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The leading colons are needed: inside this struct a plain write would name the member
    // function.
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    close(directory);
  }

  // A file that cannot be opened gives no bytes, which the comparison with the expected stream
  // then reports.
  Bytes read(const ScratchDirectory& dir, const std::string& name) const {
    const int directory = open_deepest(dir);
    const int fd = openat(directory, name.c_str(), O_RDONLY);
    Bytes bytes;
    char buffer[65536];
    ssize_t got = 0;
    while (fd >= 0 && (got = ::read(fd, buffer, sizeof buffer)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
    if (fd >= 0) close(fd);
    close(directory);
    return bytes;
  }

  std::set<std::string> entries(const ScratchDirectory& dir) const {
    std::set<std::string> names;
    // The stream takes over the descriptor, so closedir closes both.
    DIR* listing = fdopendir(open_deepest(dir));
    if (listing == nullptr) return names;
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(listing);
    return names;
  }

  // Removes the whole tree bottom up, one level at a time.
  void remove(const ScratchDirectory& dir) const {
    // Each pass starts again from the scratch directory and goes down depth - 1 levels, to the
    // parent of the directory to remove: 14 steps for the deepest one. Going from the deepest up,
    // the level below is already gone when its parent's turn comes.
    for (int depth = kLevels; depth > 0; --depth) {
      int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
      const std::string level(255, 'd');
      for (int i = 0; i < depth - 1 && fd >= 0; ++i) {
        const int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
      }
      const int target = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
      // closedir closes the descriptor that the listing was given, so it gets a duplicate; target
      // itself stays open for unlinkat.
      if (DIR* listing = fdopendir(dup(target))) {
        while (const dirent* entry = readdir(listing)) {
          // Passing over directories also passes over "." and "..".
          if (entry->d_type != DT_DIR) unlinkat(target, entry->d_name, 0);
        }
        closedir(listing);
      }
      close(target);
      unlinkat(fd, level.c_str(), AT_REMOVEDIR);
      close(fd);
    }
  }
};

TEST(Faults, OutputPathsAtTheSystemsLengthLimitsWork) {
  struct LongPathCase {
    const char* name;
    bool earlierOutput;
    bool refuseAnonymousFiles;
  };
  constexpr LongPathCase kCases[] = {
      {"new output", false, false},
      {"earlier output", true, false},
      {"new output, without anonymous files", false, true},
      {"earlier output, without anonymous files", true, true},
  };
  // With its four-byte extension the name is exactly 255 bytes, so a temporary name made by adding
  // anything to the output's name would be too long.
  const std::string stem(251, 'n');
  for (const LongPathCase& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.refuseAnonymousFiles && !can_refuse_anonymous_files()) {
      std::cout << "row skipped, \"" << c.name << "\": cannot refuse O_TMPFILE on this architecture\n";
      continue;
    }
    const ScratchDirectory dir;
    const DeepDirectory deep(dir);
    deep.write(dir, stem + ".wav", four_second_wav());
    if (c.earlierOutput) deep.write(dir, stem + ".raw", kEarlierOutput);
    const std::string path = deep.relative + stem + ".wav";
    ASSERT_EQ(path.size(), 4095u);

    const RunResult run = run_dravel_binary(dir.path, {path}, {.refuseAnonymousFiles = c.refuseAnonymousFiles});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.console, kBanner + "OK:  File '" + path +
                               "' opened successfully [PCM, 44100 Hz, 1 channel(s), 8 bit per sample, 176400 "
                               "samples]\n");
    EXPECT_EQ(deep.read(dir, stem + ".raw"), kFourSecondStream);
    // Exactly the input and the output: a temporary left under any name fails here.
    EXPECT_EQ(deep.entries(dir), (std::set<std::string>{stem + ".raw", stem + ".wav"}));
    deep.remove(dir);
  }
}

#endif  // _WIN32

// The whole file is a 44-byte header and 8 frames of 4 bytes, 76 bytes, so the loop makes 77 runs,
// from an empty file to the complete one.
TEST(Faults, AHeaderCutAtEveryLengthGetsTheLineOfWhatIsMissing) {
  const Bytes whole =
      make_wav({.channels = 2, .sampleRate = 22050, .bitsPerSample = 16}, Bytes(std::size_t{4} * 8, 0x10));
  const ScratchDirectory dir;
  for (std::size_t length = 0; length <= whole.size(); ++length) {
    SCOPED_TRACE(length);
    write_file(dir / "in.wav", first_bytes(whole, length));
    const RunResult run = run_dravel_binary(dir.path, {"in.wav"});
    // Only whole frames count: 47 bytes give (47 - 44) / 4 = 0 samples, 48 give 1 and 76 give 8. A
    // header with no samples is still a success.
    const std::string expected =
        length < 5    ? "ERR: RIFF chunk not found.\n"
        : length < 36 ? "ERR: WAVEfmt chunk not found.\n"
        : length < 44 ? "ERR: DATA chunk not found.\n"
                      : "OK:  File 'in.wav' opened successfully [PCM, 22050 Hz, 2 channel(s), 16 bit per sample, " +
                            std::to_string((length - 44) / 4) + " samples]\n";
    EXPECT_EQ(run.console, kBanner + expected);
    EXPECT_EQ(run.status, length < 44 ? 1 : 0);
    // A missing output reads as zero bytes. From 44 bytes on, even no samples at all give one
    // block of 256.
    EXPECT_EQ(read_file(dir / "in.raw").size(), length < 44 ? 0u : 256u);
    // Otherwise a later length could be judged by this one's output. Nothing happens when the run
    // made no file.
    fs::remove(dir / "in.raw");
  }
}

TEST(Faults, PlaceholderAndOversizeDataSizesCountOnlyTheFramesPresent) {
  // All of these exceed the 64002 bytes of data present; the last, 64004, by only two. The first
  // two are negative when read as signed 32-bit numbers.
  constexpr std::uint32_t kSizes[] = {0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 0x7FFFF000, 4 * 16000 + 4};
  for (const std::uint32_t size : kSizes) {
    SCOPED_TRACE(size);
    const ScratchDirectory dir;
    // 32001 values of two bytes are 16000 stereo frames and half of another, which must not be
    // counted.
    write_file(dir / "in.wav", make_wav({.channels = 2, .bitsPerSample = 16, .declaredDataSize = size},
                                        samples16(std::vector<std::int16_t>(2 * 16000 + 1, 0x1400))));
    const RunResult run = run_dravel_binary(dir.path, {"in.wav"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.console,
              kBanner +
                  "OK:  File 'in.wav' opened successfully [PCM, 16000 Hz, 2 channel(s), 16 bit per sample, "
                  "16000 samples]\n");
    // 16000 samples fill 62.5 blocks of 256, so the stream is 63 blocks, 16128 bytes. 0x1400 is 20
    // * 256, and a quarter of 20 is 5.
    EXPECT_EQ(read_file(dir / "in.raw"), Bytes(16128, 5));
  }
}

}  // namespace
}  // namespace dravel
