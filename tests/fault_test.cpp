// Faults of the input, the file system, the console and signals, run through the built
// binary: each ends with its exact lines and status, and leaves exactly the files it
// should, byte for byte: no stray temporary, an earlier output intact or wholly replaced.
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <dirent.h>
#include <sys/sysmacros.h>
#endif

#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "tests/binary_runner.hpp"
#include "tests/conversion_fixture.hpp"
#include "tests/system_arrangements.hpp"

namespace dravel {
namespace {

using namespace dravel::testing;

const Bytes kEarlierOutput = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};

// Four seconds of 44.1 kHz 8-bit mono: a 64256-byte stream.
Bytes four_second_wav() { return make_wav({.sampleRate = 44100}, Bytes(4 * 44100, 0x90)); }
const Bytes kFourSecondStream(64256, 4);

const std::string kFourSecondReport =
    "OK:  File 'in.wav' opened successfully [PCM, 44100 Hz, 1 channel(s), 8 bit per sample, 176400 samples]\n";

const std::string kCannotCreate = kFourSecondReport + "ERR: Can't create output file\n";

// What a row needs from the machine, and why it is skipped without it.
enum class Needs { Nothing, Root, AnonymousFileRefusal, DeviceNodes, FileSizeLimit, Fifo };

#ifdef _WIN32
const char* missing(Needs needs) {
  switch (needs) {
    case Needs::Nothing:
      return nullptr;
    case Needs::Root:
      return "needs root and setpriv, to run as another user";
    case Needs::AnonymousFileRefusal:
      return "needs O_TMPFILE refused through seccomp";
    case Needs::DeviceNodes:
      return "needs POSIX device nodes (its own devices are in windows_test.cpp)";
    case Needs::FileSizeLimit:
      return "needs a file size limit (RLIMIT_FSIZE), which Windows does not have";
    case Needs::Fifo:
      return "needs a FIFO, which Windows does not have (its named pipes are in windows_test.cpp)";
  }
  return "unknown need";
}
#else
bool can_drop_privileges() { return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0; }

bool can_make_device_nodes() {
  const ScratchDirectory dir;
  return mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
}

const char* missing(Needs needs) {
  switch (needs) {
    case Needs::Nothing:
    case Needs::FileSizeLimit:
    case Needs::Fifo:
      return nullptr;
    case Needs::Root:
      return can_drop_privileges() ? nullptr : "needs root and setpriv";
    case Needs::AnonymousFileRefusal:
      return can_refuse_anonymous_files() ? nullptr : "cannot refuse O_TMPFILE on this architecture";
    case Needs::DeviceNodes:
      return can_make_device_nodes() ? nullptr : "cannot make device nodes here";
  }
  return "unknown need";
}
#endif

struct FaultCase {
  const char* name;
  std::function<void(const ScratchDirectory&)> setup;
  std::string argument;
  RunOptions options;
  int status;
  std::string lines;  // after the banner, when standard output is a pipe
  std::set<std::string> entriesAfter;
  std::optional<Bytes> outputAfter;                         // content of in.raw afterwards
  std::string errors = "";                                  // standard error
  std::function<void(const ScratchDirectory&)> check = {};  // what else must hold afterwards
  Needs needs = Needs::Nothing;
};

void run_fault_table(const std::vector<FaultCase>& cases) {
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (const char* reason = missing(c.needs)) {
      // Not in ctest's skip pattern, which would mark the whole table skipped and hide its
      // other rows' failures.
      std::cout << "row skipped, \"" << c.name << "\": " << reason << "\n";
      continue;
    }
    const ScratchDirectory dir;
    c.setup(dir);
    const RunResult run = run_dravel_binary(dir.path, {c.argument}, c.options);
    EXPECT_EQ(run.status, c.status);
    if (c.options.standardOutput == StandardOutput::Pipe) {
      EXPECT_EQ(run.console, kBanner + c.lines);
    }
    EXPECT_EQ(run.errors, c.errors);
    if (c.options.interruption.signal != 0) {
      EXPECT_TRUE(run.interrupted) << "the run never reached the point of the signal";
    }
    if (c.check) c.check(dir);
    EXPECT_EQ(dir.entries(), c.entriesAfter);
    if (c.outputAfter) {
      EXPECT_EQ(read_file(dir / "in.raw"), *c.outputAfter);
    }
    std::error_code not_there;
    if (fs::is_directory(dir / "in.raw", not_there)) {
      EXPECT_TRUE(fs::is_empty(dir / "in.raw"));
    }
  }
}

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
       std::nullopt,
       "",
       {},
       Needs::FileSizeLimit},
      {"file size limit, earlier output",
       input_and_earlier_output,
       "in.wav",
       {.fileSizeLimit = 20000},
       1,
       cannot_create,
       {"in.raw", "in.wav"},
       kEarlierOutput,
       "",
       {},
       Needs::FileSizeLimit},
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
       [](const ScratchDirectory& dir) { ASSERT_TRUE(make_fifo(dir / "in.wav")); },
       "in.wav",
       {},
       1,
       "ERR: File 'in.wav' not found.\n",
       {"in.wav"},
       std::nullopt,
       "",
       {},
       Needs::Fifo},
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

TEST(Faults, TableOfInputAndFileSystemFaults) { run_fault_table(fault_cases()); }

#ifdef _WIN32
// These arrange what only POSIX systems have; windows_test.cpp holds the rows where
// Windows differs (read-only and held outputs, long and non-ASCII paths, devices, pipes).
TEST(Faults, TableOfWhatTheOutputNameHolds) {
  GTEST_SKIP() << "needs POSIX hard links, owners and modes, FIFOs, device nodes and symbolic links";
}
TEST(Faults, TableOfSignalsDuringTheWrite) { GTEST_SKIP() << "needs POSIX signals sent through ptrace"; }
TEST(Faults, TableOfWritesWhereTheFileSystemRefusesAnonymousFiles) {
  GTEST_SKIP() << "needs O_TMPFILE refused through seccomp";
}
TEST(Faults, TableOfConsolesThatCannotBeWritten) {
  GTEST_SKIP() << "needs /dev/full, a closed descriptor 1 and SIGPIPE (the Windows rows are in windows_test.cpp)";
}
TEST(Faults, OutputPathsAtTheSystemsLengthLimitsWork) {
  GTEST_SKIP() << "needs openat to build a 4095-byte POSIX path";
}
TEST(Faults, AnOutputTheUserMayNotWriteIsLeftAlone) { GTEST_SKIP() << "needs root and setpriv"; }
TEST(Faults, AnUnwritableDirectoryGivesTheCreateLine) { GTEST_SKIP() << "needs root and setpriv"; }
#else

// 150 seconds at 16 kHz: a stream of more than one write piece and more than a pipe holds.
Bytes long_wav() { return make_wav({}, Bytes(150 * 16000, 0x90)); }
const Bytes kLongStream(150 * 16000 + 256, 4);
const std::string kLongReport =
    "OK:  File 'in.wav' opened successfully [PCM, 16000 Hz, 1 channel(s), 8 bit per sample, 2400000 samples]\n";

struct FileFacts {
  mode_t type = 0;
  mode_t permissions = 0;
  uid_t owner = 0;
  gid_t group = 0;
  nlink_t links = 0;
  ino_t inode = 0;
};

FileFacts facts_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return {status.st_mode & S_IFMT, status.st_mode & 07777, status.st_uid,
          status.st_gid,           status.st_nlink,        status.st_ino};
}

std::string link_target(const fs::path& path) {
  std::error_code error;
  return fs::read_symlink(path, error).string();
}

void make_file(const fs::path& path, const Bytes& bytes, mode_t permissions, uid_t owner = 0, gid_t group = 0) {
  write_file(path, bytes);
  ASSERT_EQ(chmod(path.c_str(), permissions), 0);
  ASSERT_EQ(chown(path.c_str(), owner, group), 0);
}

// Reads a FIFO from the other side while the run writes it, at most `limit` bytes.
struct FifoReader {
  std::thread thread;
  Bytes received;

  void start(const fs::path& fifo, std::size_t limit = SIZE_MAX) {
    // Opened at once, without waiting for the writer; read once the writer is there.
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    thread = std::thread([this, fd, limit] {
      pollfd ready{fd, POLLIN, 0};
      char buffer[65536];
      while (received.size() < limit && poll(&ready, 1, 120000) > 0) {
        const ssize_t got = read(fd, buffer, std::min(sizeof buffer, limit - received.size()));
        if (got < 0 && errno == EAGAIN) continue;
        if (got <= 0) break;
        received.insert(received.end(), buffer, buffer + got);
      }
      close(fd);
    });
  }
  ~FifoReader() {
    if (thread.joinable()) thread.join();
  }
  const Bytes& finish() {
    if (thread.joinable()) thread.join();
    return received;
  }
};

std::vector<FaultCase> output_kind_cases() {
  const auto input = [](const ScratchDirectory& dir) { write_file(dir / "in.wav", four_second_wav()); };
  const std::string done = kFourSecondReport;
  auto fifo_reader = std::make_shared<FifoReader>();
  auto linked_fifo_reader = std::make_shared<FifoReader>();
  const auto made_by_nobody = [input](const ScratchDirectory& dir) {
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    input(dir);
  };
  return {
      {.name = "hard link: both names show the new bytes",
       .setup =
           [input](const ScratchDirectory& dir) {
             input(dir);
             make_file(dir / "in.raw", kEarlierOutput, 0644);
             fs::create_hard_link(dir / "in.raw", dir / "other.raw");
           },
       .argument = "in.wav",
       .status = 0,
       .lines = done,
       .entriesAfter = {"in.raw", "in.wav", "other.raw"},
       .outputAfter = kFourSecondStream,
       .check =
           [](const ScratchDirectory& dir) {
             EXPECT_EQ(read_file(dir / "other.raw"), kFourSecondStream);
             EXPECT_EQ(facts_of(dir / "in.raw").inode, facts_of(dir / "other.raw").inode);
             EXPECT_EQ(facts_of(dir / "in.raw").links, 2u);
           }},
      {.name = "hard link and a file size limit: both names keep the earlier bytes",
       .setup =
           [input](const ScratchDirectory& dir) {
             input(dir);
             make_file(dir / "in.raw", kEarlierOutput, 0644);
             fs::create_hard_link(dir / "in.raw", dir / "other.raw");
           },
       .argument = "in.wav",
       .options = {.fileSizeLimit = 20000},
       .status = 1,
       .lines = kCannotCreate,
       .entriesAfter = {"in.raw", "in.wav", "other.raw"},
       .outputAfter = kEarlierOutput,
       .check = [](const ScratchDirectory& dir) { EXPECT_EQ(read_file(dir / "other.raw"), kEarlierOutput); }},
      {.name = "input named .raw with a second hard link is rewritten in place by its own output",
       .setup =
           [](const ScratchDirectory& dir) {
             write_file(dir / "in.raw", make_wav({}, values8({40, 40})));
             fs::create_hard_link(dir / "in.raw", dir / "other.raw");
           },
       .argument = "in.raw",
       .status = 0,
       .lines = "OK:  File 'in.raw' opened successfully [PCM, 16000 Hz, 1 channel(s), 8 bit per sample, 2 samples]\n",
       .entriesAfter = {"in.raw", "other.raw"},
       .outputAfter = Bytes(256, 10),
       .check = [](const ScratchDirectory& dir) { EXPECT_EQ(read_file(dir / "other.raw"), Bytes(256, 10)); }},
      {.name = "output owned by nobody keeps its owner, group and mode",
       .setup =
           [input](const ScratchDirectory& dir) {
             input(dir);
             make_file(dir / "in.raw", kEarlierOutput, 0640, 65534, 65534);
           },
       .argument = "in.wav",
       .status = 0,
       .lines = done,
       .entriesAfter = {"in.raw", "in.wav"},
       .outputAfter = kFourSecondStream,
       .check =
           [](const ScratchDirectory& dir) {
             const FileFacts after = facts_of(dir / "in.raw");
             EXPECT_EQ(after.owner, 65534u);
             EXPECT_EQ(after.group, 65534u);
             EXPECT_EQ(after.permissions, 0640u);
             EXPECT_EQ(after.links, 1u);
           }},
      {.name = "output only its owner may read stays so",
       .setup =
           [input](const ScratchDirectory& dir) {
             input(dir);
             make_file(dir / "in.raw", kEarlierOutput, 0600);
           },
       .argument = "in.wav",
       .status = 0,
       .lines = done,
       .entriesAfter = {"in.raw", "in.wav"},
       .outputAfter = kFourSecondStream,
       .check = [](const ScratchDirectory& dir) { EXPECT_EQ(facts_of(dir / "in.raw").permissions, 0600u); }},
      {.name = "output whose owner an unprivileged run cannot give is rewritten in place",
       .setup =
           [made_by_nobody](const ScratchDirectory& dir) {
             made_by_nobody(dir);
             make_file(dir / "in.raw", kEarlierOutput, 0666, 0, 0);
           },
       .argument = "in.wav",
       .options = {.asNobody = true},
       .status = 0,
       .lines = done,
       .entriesAfter = {"in.raw", "in.wav"},
       .outputAfter = kFourSecondStream,
       .check =
           [](const ScratchDirectory& dir) {
             const FileFacts after = facts_of(dir / "in.raw");
             EXPECT_EQ(after.owner, 0u);
             EXPECT_EQ(after.group, 0u);
             EXPECT_EQ(after.permissions, 0666u);
           },
       .needs = Needs::Root},
      {.name = "output whose group an unprivileged run cannot give is rewritten in place",
       .setup =
           [made_by_nobody](const ScratchDirectory& dir) {
             made_by_nobody(dir);
             make_file(dir / "in.raw", kEarlierOutput, 0664, 65534, 0);
           },
       .argument = "in.wav",
       .options = {.asNobody = true},
       .status = 0,
       .lines = done,
       .entriesAfter = {"in.raw", "in.wav"},
       .outputAfter = kFourSecondStream,
       .check =
           [](const ScratchDirectory& dir) {
             const FileFacts after = facts_of(dir / "in.raw");
             EXPECT_EQ(after.owner, 65534u);
             EXPECT_EQ(after.group, 0u);
           },
       .needs = Needs::Root},
      {.name = "unprivileged run replaces its own output",
       .setup =
           [made_by_nobody](const ScratchDirectory& dir) {
             made_by_nobody(dir);
             make_file(dir / "in.raw", kEarlierOutput, 0604, 65534, 65534);
           },
       .argument = "in.wav",
       .options = {.asNobody = true},
       .status = 0,
       .lines = done,
       .entriesAfter = {"in.raw", "in.wav"},
       .outputAfter = kFourSecondStream,
       .check =
           [](const ScratchDirectory& dir) {
             const FileFacts after = facts_of(dir / "in.raw");
             EXPECT_EQ(after.owner, 65534u);
             EXPECT_EQ(after.permissions, 0604u);
           },
       .needs = Needs::Root},
      {.name = "FIFO with a reader gets the bytes and stays a FIFO",
       .setup =
           [input, fifo_reader](const ScratchDirectory& dir) {
             input(dir);
             ASSERT_EQ(mkfifo((dir / "in.raw").c_str(), 0644), 0);
             fifo_reader->start(dir / "in.raw");
           },
       .argument = "in.wav",
       .status = 0,
       .lines = done,
       .entriesAfter = {"in.raw", "in.wav"},
       .check =
           [fifo_reader](const ScratchDirectory& dir) {
             EXPECT_EQ(fifo_reader->finish(), kFourSecondStream);
             EXPECT_EQ(facts_of(dir / "in.raw").type, static_cast<mode_t>(S_IFIFO));
           }},
      {.name = "symlink to a FIFO with a reader: the link and the FIFO stay",
       .setup =
           [input, linked_fifo_reader](const ScratchDirectory& dir) {
             input(dir);
             fs::create_directory(dir / "pipes");
             ASSERT_EQ(mkfifo((dir / "pipes" / "feed").c_str(), 0644), 0);
             fs::create_symlink("pipes/feed", dir / "in.raw");
             linked_fifo_reader->start(dir / "pipes" / "feed");
           },
       .argument = "in.wav",
       .status = 0,
       .lines = done,
       .entriesAfter = {"in.raw", "in.wav", "pipes"},
       .check =
           [linked_fifo_reader](const ScratchDirectory& dir) {
             EXPECT_EQ(linked_fifo_reader->finish(), kFourSecondStream);
             EXPECT_EQ(link_target(dir / "in.raw"), "pipes/feed");
             EXPECT_EQ(facts_of(dir / "pipes" / "feed").type, static_cast<mode_t>(S_IFIFO));
           }},
      {.name = "symlink to /dev/null: the bytes are gone and the link stays",
       .setup =
           [input](const ScratchDirectory& dir) {
             input(dir);
             fs::create_symlink("/dev/null", dir / "in.raw");
           },
       .argument = "in.wav",
       .status = 0,
       .lines = done,
       .entriesAfter = {"in.raw", "in.wav"},
       .check =
           [](const ScratchDirectory& dir) {
             EXPECT_EQ(link_target(dir / "in.raw"), "/dev/null");
             EXPECT_EQ(facts_of("/dev/null").type, static_cast<mode_t>(S_IFCHR));
           }},
      {.name = "character device at the output name stays a device",
       .setup =
           [input](const ScratchDirectory& dir) {
             input(dir);
             ASSERT_EQ(mknod((dir / "in.raw").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
             ASSERT_EQ(chmod((dir / "in.raw").c_str(), 0666), 0);
           },
       .argument = "in.wav",
       .status = 0,
       .lines = done,
       .entriesAfter = {"in.raw", "in.wav"},
       .check =
           [](const ScratchDirectory& dir) {
             const FileFacts after = facts_of(dir / "in.raw");
             EXPECT_EQ(after.type, static_cast<mode_t>(S_IFCHR));
             EXPECT_EQ(after.permissions, 0666u);
           },
       .needs = Needs::DeviceNodes},
      {.name = "dangling symlink: its target is created and the link stays",
       .setup =
           [input](const ScratchDirectory& dir) {
             input(dir);
             fs::create_symlink("made.raw", dir / "in.raw");
           },
       .argument = "in.wav",
       .status = 0,
       .lines = done,
       .entriesAfter = {"in.raw", "in.wav", "made.raw"},
       .outputAfter = kFourSecondStream,
       .check =
           [](const ScratchDirectory& dir) {
             EXPECT_EQ(link_target(dir / "in.raw"), "made.raw");
             EXPECT_EQ(facts_of(dir / "made.raw").type, static_cast<mode_t>(S_IFREG));
           }},
      {.name = "chain of relative symlinks, each target relative to its own link",
       .setup =
           [input](const ScratchDirectory& dir) {
             input(dir);
             fs::create_directory(dir / "sub");
             fs::create_directory(dir / "elsewhere");
             fs::create_symlink("sub/hop", dir / "in.raw");
             fs::create_symlink("../elsewhere/target.raw", dir / "sub" / "hop");
             make_file(dir / "elsewhere" / "target.raw", kEarlierOutput, 0640);
           },
       .argument = "in.wav",
       .status = 0,
       .lines = done,
       .entriesAfter = {"elsewhere", "in.raw", "in.wav", "sub"},
       .outputAfter = kFourSecondStream,
       .check =
           [](const ScratchDirectory& dir) {
             EXPECT_EQ(link_target(dir / "in.raw"), "sub/hop");
             EXPECT_EQ(link_target(dir / "sub" / "hop"), "../elsewhere/target.raw");
             EXPECT_EQ(facts_of(dir / "elsewhere" / "target.raw").permissions, 0640u);
             EXPECT_EQ(fs::directory_iterator(dir / "elsewhere")->path().filename(), "target.raw");
           }},
      {.name = "symlink to itself",
       .setup =
           [input](const ScratchDirectory& dir) {
             input(dir);
             fs::create_symlink("in.raw", dir / "in.raw");
           },
       .argument = "in.wav",
       .status = 1,
       .lines = kCannotCreate,
       .entriesAfter = {"in.raw", "in.wav"},
       .check = [](const ScratchDirectory& dir) { EXPECT_EQ(link_target(dir / "in.raw"), "in.raw"); }},
      {.name = "loop of two symlinks",
       .setup =
           [input](const ScratchDirectory& dir) {
             input(dir);
             fs::create_symlink("loop.raw", dir / "in.raw");
             fs::create_symlink("in.raw", dir / "loop.raw");
           },
       .argument = "in.wav",
       .status = 1,
       .lines = kCannotCreate,
       .entriesAfter = {"in.raw", "in.wav", "loop.raw"},
       .check =
           [](const ScratchDirectory& dir) {
             EXPECT_EQ(link_target(dir / "in.raw"), "loop.raw");
             EXPECT_EQ(link_target(dir / "loop.raw"), "in.raw");
           }},
      {.name = "symlink into a missing directory",
       .setup =
           [input](const ScratchDirectory& dir) {
             input(dir);
             fs::create_symlink("no/such/dir/x.raw", dir / "in.raw");
           },
       .argument = "in.wav",
       .status = 1,
       .lines = kCannotCreate,
       .entriesAfter = {"in.raw", "in.wav"},
       .check = [](const ScratchDirectory& dir) { EXPECT_EQ(link_target(dir / "in.raw"), "no/such/dir/x.raw"); }},
      {.name = "symlink to a name longer than the system allows",
       .setup =
           [input](const ScratchDirectory& dir) {
             input(dir);
             fs::create_symlink(std::string(300, 'x'), dir / "in.raw");
           },
       .argument = "in.wav",
       .status = 1,
       .lines = kCannotCreate,
       .entriesAfter = {"in.raw", "in.wav"}},
      {.name = "output name longer than the system allows",
       .setup = [](const ScratchDirectory& dir) { write_file(dir / std::string(253, 'n'), four_second_wav()); },
       .argument = std::string(253, 'n'),
       .status = 1,
       .lines = "OK:  File '" + std::string(253, 'n') +
                "' opened successfully [PCM, 44100 Hz, 1 channel(s), 8 bit per sample, 176400 samples]\n"
                "ERR: Can't create output file\n",
       .entriesAfter = {std::string(253, 'n')}},
  };
}

TEST(Faults, TableOfWhatTheOutputNameHolds) { run_fault_table(output_kind_cases()); }

// The single temporary a SIGKILL leaves where anonymous files are refused.
std::vector<std::string> temporaries_in(const ScratchDirectory& dir) {
  std::vector<std::string> names;
  for (const std::string& name : dir.entries()) {
    if (name.starts_with(".in.raw.") && name.ends_with(".tmp")) names.push_back(name);
  }
  return names;
}

std::vector<FaultCase> signal_cases() {
  const auto long_input = [](const ScratchDirectory& dir) { write_file(dir / "in.wav", long_wav()); };
  const auto long_input_and_earlier_output = [long_input](const ScratchDirectory& dir) {
    long_input(dir);
    make_file(dir / "in.raw", kEarlierOutput, 0640);
  };
  // While the first piece is written: no name but the earlier ones is visible.
  const auto nothing_named = [](const std::set<std::string> names) {
    return [names](const fs::path& directory) {
      std::set<std::string> seen;
      for (const auto& entry : fs::directory_iterator(directory)) seen.insert(entry.path().filename().string());
      EXPECT_EQ(seen, names);
    };
  };
  // While the first piece is written: the named temporary is there, no more open than
  // the output's final mode.
  const auto temporary_named = [](mode_t finalMode) {
    return [finalMode](const fs::path& directory) {
      int temporaries = 0;
      for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(".in.raw.")) continue;
        ++temporaries;
        EXPECT_EQ(facts_of(entry.path()).permissions & ~finalMode, 0u) << name;
      }
      EXPECT_EQ(temporaries, 1);
    };
  };
  const auto broken_fifo_reader = std::make_shared<FifoReader>();
  return {
      {.name = "SIGTERM while a new output is written",
       .setup = long_input,
       .argument = "in.wav",
       .options = {.interruption = Interruption{.signal = SIGTERM, .whileStopped = nothing_named({"in.wav"})}},
       .status = 128 + SIGTERM,
       .lines = kLongReport,
       .entriesAfter = {"in.wav"}},
      {.name = "SIGINT while an earlier output is replaced",
       .setup = long_input_and_earlier_output,
       .argument = "in.wav",
       .options = {.interruption = Interruption{.signal = SIGINT, .whileStopped = nothing_named({"in.raw", "in.wav"})}},
       .status = 128 + SIGINT,
       .lines = kLongReport,
       .entriesAfter = {"in.raw", "in.wav"},
       .outputAfter = kEarlierOutput},
      {.name = "SIGKILL while an earlier output is replaced",
       .setup = long_input_and_earlier_output,
       .argument = "in.wav",
       .options = {.interruption = Interruption{.signal = SIGKILL}},
       .status = 128 + SIGKILL,
       .lines = kLongReport,
       .entriesAfter = {"in.raw", "in.wav"},
       .outputAfter = kEarlierOutput},
      {.name = "SIGKILL while a new output is written",
       .setup = long_input,
       .argument = "in.wav",
       .options = {.interruption = Interruption{.signal = SIGKILL}},
       .status = 128 + SIGKILL,
       .lines = kLongReport,
       .entriesAfter = {"in.wav"}},
      {.name = "SIGTERM as the replacement is being named: it completes first",
       .setup = long_input_and_earlier_output,
       .argument = "in.wav",
       .options = {.interruption = Interruption{.syscall = SYS_linkat, .outputOnly = false, .signal = SIGTERM}},
       .status = 128 + SIGTERM,
       .lines = kLongReport,
       .entriesAfter = {"in.raw", "in.wav"},
       .outputAfter = kLongStream,
       .check = [](const ScratchDirectory& dir) { EXPECT_EQ(facts_of(dir / "in.raw").permissions, 0640u); }},
      {.name = "without anonymous files: SIGHUP while an earlier output is replaced",
       .setup = long_input_and_earlier_output,
       .argument = "in.wav",
       .options = {.refuseAnonymousFiles = true,
                   .interruption = Interruption{.signal = SIGHUP, .whileStopped = temporary_named(0640)}},
       .status = 128 + SIGHUP,
       .lines = kLongReport,
       .entriesAfter = {"in.raw", "in.wav"},
       .outputAfter = kEarlierOutput,
       .needs = Needs::AnonymousFileRefusal},
      {.name = "without anonymous files: SIGTERM while a new output is written",
       .setup = long_input,
       .argument = "in.wav",
       .options = {.umask = 077,
                   .refuseAnonymousFiles = true,
                   .interruption = Interruption{.signal = SIGTERM, .whileStopped = temporary_named(0600)}},
       .status = 128 + SIGTERM,
       .lines = kLongReport,
       .entriesAfter = {"in.wav"},
       .needs = Needs::AnonymousFileRefusal},
      {.name = "without anonymous files: SIGPIPE while an earlier output is replaced",
       .setup = long_input_and_earlier_output,
       .argument = "in.wav",
       .options = {.refuseAnonymousFiles = true, .interruption = Interruption{.signal = SIGPIPE}},
       .status = 128 + SIGPIPE,
       .lines = kLongReport,
       .entriesAfter = {"in.raw", "in.wav"},
       .outputAfter = kEarlierOutput,
       .needs = Needs::AnonymousFileRefusal},
      {.name = "without anonymous files: SIGKILL leaves one temporary and the earlier output",
       .setup = long_input_and_earlier_output,
       .argument = "in.wav",
       .options = {.refuseAnonymousFiles = true, .interruption = Interruption{.signal = SIGKILL}},
       .status = 128 + SIGKILL,
       .lines = kLongReport,
       .entriesAfter = {"in.raw", "in.wav"},
       .outputAfter = kEarlierOutput,
       .check =
           [](const ScratchDirectory& dir) {
             const std::vector<std::string> left = temporaries_in(dir);
             ASSERT_EQ(left.size(), 1u);
             fs::remove(dir / left.front());
           },
       .needs = Needs::AnonymousFileRefusal},
      {.name = "FIFO whose reader leaves: SIGPIPE ends the run, the FIFO stays",
       .setup =
           [long_input, broken_fifo_reader](const ScratchDirectory& dir) {
             long_input(dir);
             ASSERT_EQ(mkfifo((dir / "in.raw").c_str(), 0644), 0);
             broken_fifo_reader->start(dir / "in.raw", 1);
           },
       .argument = "in.wav",
       .status = 128 + SIGPIPE,
       .lines = kLongReport,
       .entriesAfter = {"in.raw", "in.wav"},
       .check =
           [broken_fifo_reader](const ScratchDirectory& dir) {
             EXPECT_EQ(broken_fifo_reader->finish(), Bytes(1, 4));
             EXPECT_EQ(facts_of(dir / "in.raw").type, static_cast<mode_t>(S_IFIFO));
           }},
  };
}

TEST(Faults, TableOfSignalsDuringTheWrite) { run_fault_table(signal_cases()); }

std::vector<FaultCase> fallback_cases() {
  const auto input = [](const ScratchDirectory& dir) { write_file(dir / "in.wav", four_second_wav()); };
  const RunOptions refused{.refuseAnonymousFiles = true};
  return {
      {.name = "without anonymous files: a new output gets the mode of a plain create",
       .setup = input,
       .argument = "in.wav",
       .options = {.umask = 027, .refuseAnonymousFiles = true},
       .status = 0,
       .lines = kFourSecondReport,
       .entriesAfter = {"in.raw", "in.wav"},
       .outputAfter = kFourSecondStream,
       .check = [](const ScratchDirectory& dir) { EXPECT_EQ(facts_of(dir / "in.raw").permissions, 0640u); },
       .needs = Needs::AnonymousFileRefusal},
      {.name = "without anonymous files: an output owned by nobody keeps owner and mode",
       .setup =
           [input](const ScratchDirectory& dir) {
             input(dir);
             make_file(dir / "in.raw", kEarlierOutput, 0600, 65534, 65534);
           },
       .argument = "in.wav",
       .options = refused,
       .status = 0,
       .lines = kFourSecondReport,
       .entriesAfter = {"in.raw", "in.wav"},
       .outputAfter = kFourSecondStream,
       .check =
           [](const ScratchDirectory& dir) {
             const FileFacts after = facts_of(dir / "in.raw");
             EXPECT_EQ(after.owner, 65534u);
             EXPECT_EQ(after.group, 65534u);
             EXPECT_EQ(after.permissions, 0600u);
           },
       .needs = Needs::AnonymousFileRefusal},
      {.name = "without anonymous files: a file size limit keeps the earlier output",
       .setup =
           [input](const ScratchDirectory& dir) {
             input(dir);
             write_file(dir / "in.raw", kEarlierOutput);
           },
       .argument = "in.wav",
       .options = {.fileSizeLimit = 20000, .refuseAnonymousFiles = true},
       .status = 1,
       .lines = kCannotCreate,
       .entriesAfter = {"in.raw", "in.wav"},
       .outputAfter = kEarlierOutput,
       .needs = Needs::AnonymousFileRefusal},
      {.name = "without anonymous files: an unprivileged run cannot give the owner and writes in place",
       .setup =
           [input](const ScratchDirectory& dir) {
             ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
             input(dir);
             make_file(dir / "in.raw", kEarlierOutput, 0666, 0, 0);
           },
       .argument = "in.wav",
       .options = {.asNobody = true, .refuseAnonymousFiles = true},
       .status = 0,
       .lines = kFourSecondReport,
       .entriesAfter = {"in.raw", "in.wav"},
       .outputAfter = kFourSecondStream,
       .check = [](const ScratchDirectory& dir) { EXPECT_EQ(facts_of(dir / "in.raw").owner, 0u); },
       .needs = Needs::Root},
  };
}

TEST(Faults, TableOfWritesWhereTheFileSystemRefusesAnonymousFiles) { run_fault_table(fallback_cases()); }

std::vector<FaultCase> console_cases() {
  const auto input = [](const ScratchDirectory& dir) { write_file(dir / "in.wav", four_second_wav()); };
  const auto input_unchanged = [](const ScratchDirectory& dir) {
    EXPECT_EQ(read_file(dir / "in.wav"), four_second_wav());
  };
  return {
      {.name = "standard output on a full device: the output is still written",
       .setup = input,
       .argument = "in.wav",
       .options = {.standardOutput = StandardOutput::Full},
       .status = 1,
       .entriesAfter = {"in.raw", "in.wav"},
       .outputAfter = kFourSecondStream,
       .errors = "dravel: write error: No space left on device\n",
       .check = input_unchanged},
      {.name = "standard output on a full device and a failing run",
       .setup = [](const ScratchDirectory&) {},
       .argument = "in.wav",
       .options = {.standardOutput = StandardOutput::Full},
       .status = 1,
       .entriesAfter = {},
       .errors = "dravel: write error: No space left on device\n"},
      {.name = "standard output closed: no console byte lands in a file",
       .setup = input,
       .argument = "in.wav",
       .options = {.standardOutput = StandardOutput::Closed},
       .status = 1,
       .entriesAfter = {"in.raw", "in.wav"},
       .outputAfter = kFourSecondStream,
       .errors = "dravel: write error: Bad file descriptor\n",
       .check = input_unchanged},
      {.name = "standard output closed while an earlier output is rewritten in place",
       .setup =
           [input](const ScratchDirectory& dir) {
             input(dir);
             write_file(dir / "in.raw", kEarlierOutput);
             fs::create_hard_link(dir / "in.raw", dir / "other.raw");
           },
       .argument = "in.wav",
       .options = {.standardOutput = StandardOutput::Closed},
       .status = 1,
       .entriesAfter = {"in.raw", "in.wav", "other.raw"},
       .outputAfter = kFourSecondStream,
       .errors = "dravel: write error: Bad file descriptor\n",
       .check = input_unchanged},
      {.name = "broken pipe on standard output ends the run before any output",
       .setup = input,
       .argument = "in.wav",
       .options = {.standardOutput = StandardOutput::BrokenPipe},
       .status = 128 + SIGPIPE,
       .entriesAfter = {"in.wav"}},
      {.name = "broken pipe on standard output leaves an earlier output as it was",
       .setup =
           [input](const ScratchDirectory& dir) {
             input(dir);
             write_file(dir / "in.raw", kEarlierOutput);
           },
       .argument = "in.wav",
       .options = {.standardOutput = StandardOutput::BrokenPipe},
       .status = 128 + SIGPIPE,
       .entriesAfter = {"in.raw", "in.wav"},
       .outputAfter = kEarlierOutput},
  };
}

TEST(Faults, TableOfConsolesThatCannotBeWritten) { run_fault_table(console_cases()); }

// A directory path of 15 names of 255 bytes: with a 255-byte file name in it, a path of
// 4095 bytes, the longest a plain open accepts. Made and read one level at a time, since
// the whole path from the root would be too long for the system.
struct DeepDirectory {
  static constexpr int kLevels = 15;
  std::string relative;  // from the scratch directory

  explicit DeepDirectory(const ScratchDirectory& dir) {
    const std::string level(255, 'd');
    int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < kLevels; ++i) {
      mkdirat(fd, level.c_str(), 0755);
      const int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
      close(fd);
      fd = next;
      relative += level + "/";
    }
    close(fd);
  }

  // Opens the deepest directory.
  int open_deepest(const ScratchDirectory& dir) const {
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
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    close(directory);
  }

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
    for (int depth = kLevels; depth > 0; --depth) {
      int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
      const std::string level(255, 'd');
      for (int i = 0; i < depth - 1 && fd >= 0; ++i) {
        const int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
      }
      const int target = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
      if (DIR* listing = fdopendir(dup(target))) {
        while (const dirent* entry = readdir(listing)) {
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
    EXPECT_EQ(deep.entries(dir), (std::set<std::string>{stem + ".raw", stem + ".wav"}));
    deep.remove(dir);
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
#endif  // _WIN32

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
