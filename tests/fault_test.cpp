// Faults of the input and of the output name that every system shares, run through the
// built binary: each ends with its exact lines and status, and leaves exactly the files it
// should. What only POSIX systems can arrange at the output name is in output_fault_test.cpp.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <iostream>
#include <set>
#include <string>
#include <vector>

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
    if (row.given == Given::FifoAsInput && !kPosixOnlySkip.empty()) {
      std::cout << "row skipped, \"" << row.name << "\": " << kPosixOnlySkip << "\n";
      continue;
    }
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

// A folder `levels` names deep below a scratch directory, each name `levelLength` characters
// long. On POSIX systems it is made, read and removed one level at a time: a path of 4095
// bytes from the root would be too long for the system itself.
struct LongFolder {
  std::vector<std::string> levels;
  std::string relative;  // from the scratch directory, each level followed by the separator

  LongFolder(const ScratchDirectory& dir, int depth, int levelLength)
      : levels(static_cast<std::size_t>(depth), std::string(static_cast<std::size_t>(levelLength), 'd')) {
#ifdef _WIN32
    fs::path folder = dir.path;
    for (const std::string& level : levels) {
      folder /= level;
      relative += level + "\\";
    }
    fs::create_directories(folder);
#else
    int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    for (const std::string& level : levels) {
      mkdirat(fd, level.c_str(), 0755);
      fd = descend(fd, level);
      relative += level + "/";
    }
    close(fd);
#endif
  }

#ifdef _WIN32
  // Named with the prefix that lifts the old length limit from the library's own calls.
  fs::path deepest(const ScratchDirectory& dir) const {
    fs::path folder = fs::absolute(dir.path);
    for (const std::string& level : levels) folder /= level;
    return fs::path(LR"(\\?\)" + folder.make_preferred().wstring());
  }
  void write(const ScratchDirectory& dir, const std::string& name, const Bytes& bytes) const {
    write_file(deepest(dir) / utf8_path(name), bytes);
  }
  Bytes read(const ScratchDirectory& dir, const std::string& name) const {
    return read_file(deepest(dir) / utf8_path(name));
  }
  // Listed by the system itself: the library's directory iterator loses a path this long.
  std::set<std::string> entries(const ScratchDirectory& dir) const {
    std::set<std::string> names;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((deepest(dir) / L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") names.insert(utf8_of(fs::path(name)));
    } while (FindNextFileW(search, &found) != 0);
    FindClose(search);
    return names;
  }
  void remove(const ScratchDirectory& /*dir*/) const {}  // short enough for the scratch directory's own removal
#else
  static int descend(int fd, const std::string& level) {
    const int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    return next;
  }

  // The directory `depth` levels down.
  int open_at_depth(const ScratchDirectory& dir, std::size_t depth) const {
    int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    for (std::size_t i = 0; i < depth && fd >= 0; ++i) fd = descend(fd, levels[i]);
    return fd;
  }

  void write(const ScratchDirectory& dir, const std::string& name, const Bytes& bytes) const {
    const int directory = open_at_depth(dir, levels.size());
    const int fd = openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    close(directory);
  }

  Bytes read(const ScratchDirectory& dir, const std::string& name) const {
    const int directory = open_at_depth(dir, levels.size());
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
    DIR* listing = fdopendir(open_at_depth(dir, levels.size()));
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
    for (std::size_t depth = levels.size(); depth > 0; --depth) {
      const int fd = open_at_depth(dir, depth - 1);
      const int target = openat(fd, levels[depth - 1].c_str(), O_RDONLY | O_DIRECTORY);
      if (DIR* listing = fdopendir(dup(target))) {
        while (const dirent* entry = readdir(listing)) {
          if (entry->d_type != DT_DIR) unlinkat(target, entry->d_name, 0);
        }
        closedir(listing);
      }
      close(target);
      unlinkat(fd, levels[depth - 1].c_str(), AT_REMOVEDIR);
      close(fd);
    }
  }
#endif
};

// Long paths on every system: over the 259 characters of Windows' old limit, relative and
// absolute, and an output name of 255 characters, the longest a file name may be; where a
// plain open takes a whole path of 4095 bytes, that too, without anonymous files as well.
struct LongPathCase {
  const char* name;
  int depth;
  int levelLength;
  std::size_t pathLength;  // of the argument, where it is exact; 0 for any over 259
  bool absolute;
  bool earlierOutput;
  bool refuseAnonymousFiles;
};

constexpr LongPathCase kLongPathCases[] = {
    {"a relative path over 259 characters", 2, 120, 0, false, false, false},
    {"an absolute path over 259 characters, over an earlier output", 2, 120, 0, true, true, false},
    {"an output name of 255 characters", 0, 0, 255, false, false, false},
#ifndef _WIN32
    {"a path of 4095 bytes", 15, 255, 4095, false, false, false},
    {"a path of 4095 bytes, over an earlier output", 15, 255, 4095, false, true, false},
    {"a path of 4095 bytes, without anonymous files", 15, 255, 4095, false, false, true},
    {"a path of 4095 bytes, over an earlier output, without anonymous files", 15, 255, 4095, false, true, true},
#endif
};

RunOptions options_for([[maybe_unused]] const LongPathCase& c) {
  RunOptions options;
#ifndef _WIN32
  options.refuseAnonymousFiles = c.refuseAnonymousFiles;
#endif
  return options;
}

std::string absolute_path_of(const ScratchDirectory& dir) {
#ifdef _WIN32
  return utf8_of(dir.path) + "\\";
#else
  return dir.path.string() + "/";
#endif
}

TEST(Faults, LongPathsWorkUpToTheSystemsLimits) {
  const std::string stem(251, 'n');  // "nnn….raw" is 255 characters
  for (const LongPathCase& c : kLongPathCases) {
    SCOPED_TRACE(c.name);
#ifndef _WIN32
    if (c.refuseAnonymousFiles && !can_refuse_anonymous_files()) {
      std::cout << "row skipped, \"" << c.name << "\": cannot refuse O_TMPFILE on this architecture\n";
      continue;
    }
#endif
    const ScratchDirectory dir;
    const LongFolder folder(dir, c.depth, c.levelLength);
    folder.write(dir, stem + ".wav", four_second_wav());
    if (c.earlierOutput) folder.write(dir, stem + ".raw", kEarlierOutput);
    const std::string path = (c.absolute ? absolute_path_of(dir) : "") + folder.relative + stem + ".wav";
    if (c.pathLength == 0) {
      ASSERT_GT(path.size(), 259u);
    } else {
      ASSERT_EQ(path.size(), c.pathLength);
    }

    const RunResult run = run_dravel_binary(dir.path, {path}, options_for(c));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.console, kBanner + "OK:  File '" + path +
                               "' opened successfully [PCM, 44100 Hz, 1 channel(s), 8 bit per sample, 176400 "
                               "samples]\n");
    EXPECT_EQ(folder.read(dir, stem + ".raw"), kFourSecondStream);
    EXPECT_EQ(folder.entries(dir), (std::set<std::string>{stem + ".raw", stem + ".wav"}));
    folder.remove(dir);
  }
}

// Every cut of a header is the header scan's to tell; through the program, one cut of each
// kind shows that its line and status reach the console and that nothing is written.
TEST(Faults, AHeaderCutShortGetsTheLineOfWhatIsMissing) {
  const Bytes whole =
      make_wav({.channels = 2, .sampleRate = 22050, .bitsPerSample = 16}, Bytes(std::size_t{4} * 8, 0x10));
  struct Cut {
    std::size_t length;
    const char* line;
  };
  const Cut cuts[] = {
      {4, "ERR: RIFF chunk not found.\n"},
      {30, "ERR: WAVEfmt chunk not found.\n"},
      {40, "ERR: DATA chunk not found.\n"},
      {50, "OK:  File 'in.wav' opened successfully [PCM, 22050 Hz, 2 channel(s), 16 bit per sample, 1 samples]\n"},
  };
  const ScratchDirectory dir;
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.length);
    write_file(dir / "in.wav", first_bytes(whole, cut.length));
    const RunResult run = run_dravel_binary(dir.path, {"in.wav"});
    const bool converted = cut.length >= 44;
    EXPECT_EQ(run.console, kBanner + cut.line);
    EXPECT_EQ(run.status, converted ? 0 : 1);
    EXPECT_EQ(read_file(dir / "in.raw").size(), converted ? 256u : 0u);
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
