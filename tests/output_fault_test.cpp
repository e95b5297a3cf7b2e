// What stands at the output name, signals, failing system calls and consoles that cannot
// be written, run through the built binary on each way a new file can be made: without a
// name (O_TMPFILE), and under a hidden temporary name where the file system refuses that.
// Each row says what to arrange and what must hold afterwards; every entry of the
// directory that the row does not name must be left exactly as it was.
#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include "tests/binary_runner.hpp"
#include "tests/directory_snapshot.hpp"

namespace dravel {
namespace {

using namespace dravel::testing;

constexpr uid_t kNobody = 65534;
const Bytes kEarlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};

// The inputs, each with its stream and the report line that names it.
enum class Input {
  FourSeconds,  // 44.1 kHz 8-bit mono: a 64256-byte stream
  Long,         // 150 s at 16 kHz: more than one write piece and more than a pipe holds
  TwoSamples,   // a 256-byte stream, for an input named in.raw
};

Bytes wav_of(Input input) {
  switch (input) {
    case Input::FourSeconds:
      return make_wav({.sampleRate = 44100}, Bytes(std::size_t{4} * 44100, 0x90));
    case Input::Long:
      return make_wav({}, Bytes(std::size_t{150} * 16000, 0x90));
    case Input::TwoSamples:
      return make_wav({}, Bytes{168, 168});
  }
  return {};
}

Bytes stream_of(Input input) {
  switch (input) {
    case Input::FourSeconds:
      return Bytes(64256, 4);
    case Input::Long:
      return Bytes(150 * 16000 + 256, 4);
    case Input::TwoSamples:
      return Bytes(256, 10);
  }
  return {};
}

std::string report_of(Input input, const std::string& argument) {
  const char* format = input == Input::FourSeconds ? "44100 Hz, 1 channel(s), 8 bit per sample, 176400 samples]\n"
                       : input == Input::Long      ? "16000 Hz, 1 channel(s), 8 bit per sample, 2400000 samples]\n"
                                                   : "16000 Hz, 1 channel(s), 8 bit per sample, 2 samples]\n";
  return "OK:  File '" + argument + "' opened successfully [PCM, " + format;
}

// What stands at the output name, in.raw, before the run; the input is in.wav unless said.
enum class Arrange {
  Nothing,
  EarlierOutput,          // "earlier", mode 0640
  LargeEarlierOutput,     // 2400000 bytes, about as long as the Long input's stream
  OutputWithInodeFlags,   // "earlier", with chattr's +S (synchronous), +d (no dump) and +A (no atime)
  OutputUnderDefaultAcl,  // "earlier", mode 0640, in a directory whose default ACL lets nobody read
  LeasedOutput,           // "earlier", with a read lease of the test's, let go after a second
  PrivateOutput,          // mode 0600
  NobodysOutput,          // nobody's, mode 0640
  OutputWithAttribute,    // "earlier" with the extended attribute user.note
  HardLinkedOutput,       // one file under in.raw and other.raw
  RawInput,               // the input is in.raw itself
  HardLinkedRawInput,     // the input is in.raw, with a second name other.raw
  Directory,              // an empty directory
  Fifo,                   // with a reader that takes everything
  FifoWithLeavingReader,  // with a reader that takes one byte and leaves
  LinkToFifo,             // in.raw -> pipes/feed, a FIFO with a reader
  LinkToDevNull,          // in.raw -> /dev/null
  CharacterDevice,        // a null device node of its own
  DanglingLink,           // in.raw -> made.raw
  LinkChain,              // in.raw -> sub/hop -> ../elsewhere/target.raw (mode 0640)
  SelfLink,               // in.raw -> in.raw
  LinkLoop,               // in.raw -> loop.raw -> in.raw
  LinkIntoMissingDirectory,
  LinkTooLong,  // a target of 300 bytes
  // For unprivileged runs: the directory is open to all, in.raw is root's unless said.
  RootsOutputInOpenDirectory,       // mode 0666
  RootGroupsOutputInOpenDirectory,  // nobody's, group root, mode 0664
  OwnOutputInOpenDirectory,         // nobody's, mode 0604
  ReadOnlyOutputInOpenDirectory,    // mode 0444
  NothingInRootsDirectory,          // the directory only root may write
};

// The ways a new file can be made; a row runs on each that its column names.
enum class Routes { Both, AnonymousOnly, NamedOnly };

enum class Lines { Done, CannotCreate, Unread };

// What is left beside the output once the run is over.
enum class Leftover { None, OneTemporary, OneTemporaryWhenNamed };

// While the run is stopped inside the write: no name but the earlier ones, except on the
// named route its one temporary, no more open than the output will be.
// With TemporaryShutToNobody: the temporary cannot be opened by nobody, whom the final
// attributes shut out.
enum class During { Unchecked, OnlyEarlierNamesOrTheTemporary, TemporaryShutToNobody };

struct FaultRow {
  const char* name;
  Arrange arrange = Arrange::Nothing;
  Input input = Input::FourSeconds;
  RunOptions options = {};
  Routes routes = Routes::Both;
  int status = 0;
  Lines lines = Lines::Done;
  // The entries that end up holding the new stream, with every attribute of the entry
  // they replace (or those of a plain create); every other entry stays as it was.
  std::set<std::string> written = {};
  Leftover leftover = Leftover::None;
  std::string errors = "";
  During during = During::Unchecked;
  bool readerGetsTheStream = false;  // the FIFO's reader
  std::size_t diskBytes = 0;         // the run's directory on a tmpfs of this size
  bool appendOnly = false;           // the run's directory is append-only (chattr +a)
};

bool can_drop_privileges() { return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0; }

bool can_make_device_nodes() {
  const ScratchDirectory dir;
  return mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
}

// Sets or clears inode flags of a file or directory; false where the file system has none.
bool change_inode_flags(const fs::path& path, int add, int remove) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int flags = 0;
  bool changed = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = (flags | add) & ~remove;
  changed = changed && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (fd >= 0) close(fd);
  return changed;
}

// chattr's +S (synchronous), +d (no dump) and +A (no atime).
constexpr int kChattrFlags = FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL;

bool can_set_inode_flags() {
  const ScratchDirectory dir;
  write_file(dir / "file", {});
  return change_inode_flags(dir / "file", kChattrFlags, 0) && change_inode_flags(dir / "file", 0, kChattrFlags);
}

// Why a row cannot run on this machine, or empty.
std::string missing(const FaultRow& row, bool named) {
  const bool unprivileged = row.options.asNobody || row.options.asUser;
  if (unprivileged && !can_drop_privileges()) return "needs root and setpriv";
  if ((named || row.options.failedCall || row.options.refuseAnonymousFiles) && !can_fail_calls()) {
    return "cannot make system calls fail here (seccomp, on x86-64 and aarch64, natively)";
  }
  if (row.options.interruption.signal != 0 && !can_interrupt()) return "needs ptrace, which qemu-user does not emulate";
  if (row.arrange == Arrange::CharacterDevice && !can_make_device_nodes()) return "cannot make device nodes here";
  if ((row.diskBytes != 0 || row.appendOnly || row.arrange == Arrange::OutputWithInodeFlags ||
       row.arrange == Arrange::LeasedOutput) &&
      geteuid() != 0) {
    return "needs root to mount, set inode flags or lease another's file";
  }
  if (row.arrange == Arrange::OutputWithInodeFlags && !can_set_inode_flags()) {
    return "the test directory's file system has no such inode flags";
  }
  return "";
}

void make_file(const fs::path& path, const Bytes& bytes, mode_t mode, uid_t owner = 0, gid_t group = 0) {
  write_file(path, bytes);
  ASSERT_EQ(chown(path.c_str(), owner, group), 0);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Reads a FIFO from the other side while the run writes it, at most `limit` bytes.
class FifoReader {
 public:
  FifoReader(const fs::path& fifo, std::size_t limit) {
    // Opened at once, without waiting for the writer; read once the writer is there.
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    thread_ = std::thread([this, fd, limit] {
      pollfd ready{fd, POLLIN, 0};
      char buffer[65536];
      while (fd >= 0 && received_.size() < limit && poll(&ready, 1, 120000) > 0) {
        const ssize_t got = read(fd, buffer, std::min(sizeof buffer, limit - received_.size()));
        if (got < 0 && errno == EAGAIN) continue;
        if (got <= 0) break;
        received_.insert(received_.end(), buffer, buffer + got);
      }
      if (fd >= 0) close(fd);
    });
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;
  ~FifoReader() { finish(); }
  const Bytes& finish() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  std::thread thread_;
  Bytes received_;
};

// A read lease on a file, as a file server holds one, given up a second after it is broken.
class LeaseHolder {
 public:
  explicit LeaseHolder(const fs::path& file) : fd_(open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
    // The break is told by a signal whose default is to be ignored.
    EXPECT_EQ(fcntl(fd_, F_SETSIG, SIGURG), 0);
    EXPECT_EQ(fcntl(fd_, F_SETLEASE, F_RDLCK), 0) << std::strerror(errno);
    thread_ = std::thread([this] {
      while (fcntl(fd_, F_GETLEASE) == F_RDLCK) usleep(10000);  // until a writer breaks it
      usleep(1000000);
      fcntl(fd_, F_SETLEASE, F_UNLCK);
    });
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;
  ~LeaseHolder() {
    fcntl(fd_, F_SETLEASE, F_UNLCK);
    thread_.join();
    close(fd_);
  }

 private:
  int fd_;
  std::thread thread_;
};

// What a row's scene holds for as long as it runs.
struct Held {
  std::unique_ptr<FifoReader> reader;
  std::unique_ptr<LeaseHolder> lease;
};

// A small tmpfs mounted over the run's directory for as long as it runs.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, std::size_t bytes) : at_(at) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// Whether nobody could open `path` for reading, tried by a child that becomes nobody.
bool nobody_can_read(const fs::path& path) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    _exit(open(path.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Builds the row's scene in `dir`; returns the argument to run dravel with.
std::string arrange(const ScratchDirectory& dir, const FaultRow& row, Held& held) {
  const Bytes wav = wav_of(row.input);
  const bool rawInput = row.arrange == Arrange::RawInput || row.arrange == Arrange::HardLinkedRawInput;
  write_file(dir / (rawInput ? "in.raw" : "in.wav"), wav);
  const fs::path output = dir / "in.raw";
  switch (row.arrange) {
    case Arrange::Nothing:
    case Arrange::RawInput:
      break;
    case Arrange::EarlierOutput:
      make_file(output, kEarlier, 0640);
      break;
    case Arrange::LargeEarlierOutput:
      make_file(output, Bytes(2400000, 'e'), 0640);
      break;
    case Arrange::OutputWithInodeFlags:
      make_file(output, kEarlier, 0640);
      EXPECT_TRUE(change_inode_flags(output, kChattrFlags, 0));
      break;
    case Arrange::OutputUnderDefaultAcl: {
      make_file(output, kEarlier, 0640);
      const std::string inherited = acl(
          {{kUserObj, 7, kNoId}, {kUser, 6, kNobody}, {kGroupObj, 5, kNoId}, {kMask, 7, kNoId}, {kOther, 0, kNoId}});
      EXPECT_EQ(setxattr(dir.path.c_str(), "system.posix_acl_default", inherited.data(), inherited.size(), 0), 0);
      EXPECT_EQ(chmod(dir.path.c_str(), 0755), 0);
      break;
    }
    case Arrange::LeasedOutput:
      make_file(output, kEarlier, 0640);
      held.lease = std::make_unique<LeaseHolder>(output);
      break;
    case Arrange::PrivateOutput:
      make_file(output, kEarlier, 0600);
      break;
    case Arrange::NobodysOutput:
      make_file(output, kEarlier, 0640, kNobody, kNobody);
      break;
    case Arrange::OutputWithAttribute:
      make_file(output, kEarlier, 0644);
      EXPECT_EQ(setxattr(output.c_str(), "user.note", "kept", 4, 0), 0);
      break;
    case Arrange::HardLinkedOutput:
      make_file(output, kEarlier, 0644);
      [[fallthrough]];
    case Arrange::HardLinkedRawInput:
      fs::create_hard_link(output, dir / "other.raw");
      break;
    case Arrange::Directory:
      fs::create_directory(output);
      break;
    case Arrange::Fifo:
    case Arrange::FifoWithLeavingReader:
      EXPECT_EQ(mkfifo(output.c_str(), 0644), 0);
      held.reader = std::make_unique<FifoReader>(output, row.arrange == Arrange::Fifo ? SIZE_MAX : 1);
      break;
    case Arrange::LinkToFifo:
      fs::create_directory(dir / "pipes");
      EXPECT_EQ(mkfifo((dir / "pipes" / "feed").c_str(), 0644), 0);
      fs::create_symlink("pipes/feed", output);
      held.reader = std::make_unique<FifoReader>(dir / "pipes" / "feed", SIZE_MAX);
      break;
    case Arrange::LinkToDevNull:
      fs::create_symlink("/dev/null", output);
      break;
    case Arrange::CharacterDevice:
      EXPECT_EQ(mknod(output.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
      EXPECT_EQ(chmod(output.c_str(), 0666), 0);
      break;
    case Arrange::DanglingLink:
      fs::create_symlink("made.raw", output);
      break;
    case Arrange::LinkChain:
      fs::create_directory(dir / "sub");
      fs::create_directory(dir / "elsewhere");
      fs::create_symlink("sub/hop", output);
      fs::create_symlink("../elsewhere/target.raw", dir / "sub" / "hop");
      make_file(dir / "elsewhere" / "target.raw", kEarlier, 0640);
      break;
    case Arrange::SelfLink:
      fs::create_symlink("in.raw", output);
      break;
    case Arrange::LinkLoop:
      fs::create_symlink("loop.raw", output);
      fs::create_symlink("in.raw", dir / "loop.raw");
      break;
    case Arrange::LinkIntoMissingDirectory:
      fs::create_symlink("no/such/dir/x.raw", output);
      break;
    case Arrange::LinkTooLong:
      fs::create_symlink(std::string(300, 'x'), output);
      break;
    case Arrange::RootsOutputInOpenDirectory:
      make_file(output, kEarlier, 0666);
      break;
    case Arrange::RootGroupsOutputInOpenDirectory:
      make_file(output, kEarlier, 0664, kNobody, 0);
      break;
    case Arrange::OwnOutputInOpenDirectory:
      make_file(output, kEarlier, 0604, kNobody, kNobody);
      break;
    case Arrange::ReadOnlyOutputInOpenDirectory:
      make_file(output, kEarlier, 0444);
      break;
    case Arrange::NothingInRootsDirectory:
      EXPECT_EQ(chmod(dir.path.c_str(), 0755), 0);
      break;
  }
  const bool openDirectory =
      row.arrange == Arrange::RootsOutputInOpenDirectory || row.arrange == Arrange::RootGroupsOutputInOpenDirectory ||
      row.arrange == Arrange::OwnOutputInOpenDirectory || row.arrange == Arrange::ReadOnlyOutputInOpenDirectory;
  if (row.options.asNobody || row.options.asUser) {
    EXPECT_EQ(chmod(dir.path.c_str(), openDirectory ? 0777 : 0755), 0);
  }
  return rawInput ? "in.raw" : "in.wav";
}

bool is_temporary(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  return name.starts_with(".") && name.ends_with(".tmp");
}

// The checks that a directory shows nothing half-made while the run is stopped.
std::function<void(const fs::path&)> while_stopped(const std::map<std::string, Entry>& before, bool named,
                                                   mode_t finalMode) {
  return [before, named, finalMode](const fs::path& directory) {
    int temporaries = 0;
    for (const auto& [path, entry] : snapshot(directory)) {
      if (is_temporary(path)) {
        ++temporaries;
        EXPECT_EQ(entry.permissions & ~finalMode, 0u) << path << " is more open than the output will be";
      } else {
        EXPECT_TRUE(before.contains(path)) << path << " is visible while the output is written";
      }
    }
    EXPECT_EQ(temporaries, named ? 1 : 0);
  };
}

void run_row(const FaultRow& row, bool named) {
  const ScratchDirectory dir;
  std::optional<SmallDisk> disk;
  if (row.diskBytes != 0) {
    disk.emplace(dir.path, row.diskBytes);
    if (!disk->mounted()) {
      std::cout << "row skipped, \"" << row.name << "\": cannot mount a tmpfs: " << std::strerror(errno) << "\n";
      return;
    }
  }
  Held held;
  const std::string argument = arrange(dir, row, held);
  if (row.appendOnly && !change_inode_flags(dir.path, FS_APPEND_FL, 0)) {
    std::cout << "row skipped, \"" << row.name << "\": cannot make the directory append-only\n";
    return;
  }
  const auto before = snapshot(dir.path);
  RunOptions options = row.options;
  options.refuseAnonymousFiles = options.refuseAnonymousFiles || named;
  const mode_t umaskInUse = options.umask.value_or(022);
  const mode_t newMode = 0666 & ~umaskInUse;
  if (row.during == During::OnlyEarlierNamesOrTheTemporary) {
    const mode_t finalMode = before.contains("in.raw") ? before.at("in.raw").permissions : newMode;
    options.interruption.whileStopped = while_stopped(before, named, finalMode);
  }
  if (row.during == During::TemporaryShutToNobody) {
    options.interruption.whileStopped = [](const fs::path& directory) {
      for (const auto& [path, entry] : snapshot(directory)) {
        if (is_temporary(path)) {
          EXPECT_FALSE(nobody_can_read(directory / path)) << path << " is open to nobody";
        }
      }
    };
  }

  const RunResult run = run_dravel_binary(dir.path, {argument}, options);
  EXPECT_FALSE(run.timedOut) << "the run hung";
  EXPECT_EQ(run.status, row.status);
  if (row.lines != Lines::Unread) {
    const std::string report = report_of(row.input, argument);
    EXPECT_EQ(run.console,
              kBanner + report + (row.lines == Lines::CannotCreate ? "ERR: Can't create output file\n" : ""));
  }
  EXPECT_EQ(run.errors, row.errors);
  if (options.interruption.signal != 0) {
    EXPECT_TRUE(run.interrupted) << "the run never reached the point of the signal";
  }

  const auto after = snapshot(dir.path);
  if (row.appendOnly) change_inode_flags(dir.path, 0, FS_APPEND_FL);
  std::set<std::string> changedEntries;
  int temporaries = 0;
  for (const std::string& path : changed(before, after)) {
    if (is_temporary(path)) {
      ++temporaries;
      fs::remove(dir / path);
    } else {
      changedEntries.insert(path);
    }
  }
  EXPECT_EQ(changedEntries, row.written);
  const int expectedTemporaries =
      row.leftover == Leftover::OneTemporary || (row.leftover == Leftover::OneTemporaryWhenNamed && named) ? 1 : 0;
  EXPECT_EQ(temporaries, expectedTemporaries);
  for (const std::string& path : row.written) {
    SCOPED_TRACE(path);
    if (!after.contains(path)) continue;
    const Entry& now = after.at(path);
    EXPECT_TRUE(now.content == stream_of(row.input)) << "not the new stream";
    if (before.contains(path)) {
      EXPECT_TRUE(now.same_attributes(before.at(path))) << "owner, group, mode, links or attributes not kept";
    } else {
      EXPECT_EQ(now.permissions, newMode);
      EXPECT_EQ(now.owner, options.asUser.value_or(options.asNobody ? kNobody : 0));
    }
  }
  if (held.reader) {
    const Bytes received = held.reader->finish();
    if (row.readerGetsTheStream) {
      EXPECT_TRUE(received == stream_of(row.input)) << received.size() << " bytes read";
    }
  }
}

void run_fault_table(const std::vector<FaultRow>& rows) {
  for (const FaultRow& row : rows) {
    for (const bool named : {false, true}) {
      if (named ? row.routes == Routes::AnonymousOnly : row.routes == Routes::NamedOnly) continue;
      SCOPED_TRACE(std::string(row.name) + (named ? ", named temporary" : ", anonymous file"));
      if (const std::string reason = missing(row, named); !reason.empty()) {
        // Not in ctest's skip pattern, which would mark the whole table skipped and hide its
        // other rows' failures.
        std::cout << "row skipped, \"" << row.name << "\": " << reason << "\n";
        continue;
      }
      run_row(row, named);
    }
  }
}

TEST(OutputFaults, TableOfWhatTheOutputNameHolds) {
  run_fault_table({
      {.name = "new output", .written = {"in.raw"}},
      {.name = "new output under a narrow umask", .options = {.umask = 027}, .written = {"in.raw"}},
      {.name = "earlier output", .arrange = Arrange::EarlierOutput, .written = {"in.raw"}},
      {.name = "output only its owner may read", .arrange = Arrange::PrivateOutput, .written = {"in.raw"}},
      {.name = "output owned by nobody keeps owner, group and mode",
       .arrange = Arrange::NobodysOutput,
       .written = {"in.raw"}},
      {.name = "hard link: both names show the new bytes",
       .arrange = Arrange::HardLinkedOutput,
       .written = {"in.raw", "other.raw"}},
      {.name = "input named .raw replaced by its own output",
       .arrange = Arrange::RawInput,
       .input = Input::TwoSamples,
       .written = {"in.raw"}},
      {.name = "input named .raw with a second link rewritten in place by its own output",
       .arrange = Arrange::HardLinkedRawInput,
       .input = Input::TwoSamples,
       .written = {"in.raw", "other.raw"}},
      {.name = "directory at the output name",
       .arrange = Arrange::Directory,
       .status = 1,
       .lines = Lines::CannotCreate},
      {.name = "FIFO with a reader gets the bytes and stays a FIFO",
       .arrange = Arrange::Fifo,
       .readerGetsTheStream = true},
      {.name = "symlink to a FIFO with a reader: the link and the FIFO stay",
       .arrange = Arrange::LinkToFifo,
       .readerGetsTheStream = true},
      {.name = "symlink to /dev/null", .arrange = Arrange::LinkToDevNull},
      {.name = "character device at the output name stays a device", .arrange = Arrange::CharacterDevice},
      {.name = "dangling symlink: its target is created and the link stays",
       .arrange = Arrange::DanglingLink,
       .written = {"made.raw"}},
      {.name = "chain of relative symlinks, each target relative to its own link",
       .arrange = Arrange::LinkChain,
       .written = {"elsewhere/target.raw"}},
      {.name = "symlink to itself", .arrange = Arrange::SelfLink, .status = 1, .lines = Lines::CannotCreate},
      {.name = "loop of two symlinks", .arrange = Arrange::LinkLoop, .status = 1, .lines = Lines::CannotCreate},
      {.name = "symlink into a missing directory",
       .arrange = Arrange::LinkIntoMissingDirectory,
       .status = 1,
       .lines = Lines::CannotCreate},
      {.name = "symlink to a name longer than the system allows",
       .arrange = Arrange::LinkTooLong,
       .status = 1,
       .lines = Lines::CannotCreate},
      {.name = "unprivileged run: an output whose owner it cannot give is rewritten in place",
       .arrange = Arrange::RootsOutputInOpenDirectory,
       .options = {.asNobody = true},
       .written = {"in.raw"}},
      {.name = "unprivileged run: an output whose group it cannot give is rewritten in place",
       .arrange = Arrange::RootGroupsOutputInOpenDirectory,
       .options = {.asNobody = true},
       .written = {"in.raw"}},
      {.name = "unprivileged run replaces its own output",
       .arrange = Arrange::OwnOutputInOpenDirectory,
       .options = {.asNobody = true},
       .written = {"in.raw"}},
      {.name = "unprivileged run: an output it may not write is left alone",
       .arrange = Arrange::ReadOnlyOutputInOpenDirectory,
       .options = {.asNobody = true},
       .status = 1,
       .lines = Lines::CannotCreate},
      {.name = "unprivileged run: a directory it may not write",
       .arrange = Arrange::NothingInRootsDirectory,
       .options = {.asNobody = true},
       .status = 1,
       .lines = Lines::CannotCreate},
      {.name = "earlier output with inode flags keeps them",
       .arrange = Arrange::OutputWithInodeFlags,
       .written = {"in.raw"}},
      {.name = "a read lease on the earlier output is waited for, as a plain open waits",
       .arrange = Arrange::LeasedOutput,
       .written = {"in.raw"}},
      {.name = "append-only directory: a new output, and nothing beside it", .written = {"in.raw"}, .appendOnly = true},
      {.name = "append-only directory: the earlier output rewritten in place, nothing beside it",
       .arrange = Arrange::EarlierOutput,
       .written = {"in.raw"},
       .appendOnly = true},
      {.name = "room for one copy only: the earlier output is rewritten in place",
       .arrange = Arrange::LargeEarlierOutput,
       .input = Input::Long,
       .written = {"in.raw"},
       .diskBytes = 6 << 20},
      {.name = "room for one copy only: an input .raw is rewritten in place by its own output",
       .arrange = Arrange::RawInput,
       .input = Input::Long,
       .written = {"in.raw"},
       .diskBytes = 4 << 20},
      {.name = "no room even for one copy: the earlier output stays",
       .arrange = Arrange::EarlierOutput,
       .input = Input::Long,
       .status = 1,
       .lines = Lines::CannotCreate,
       .diskBytes = 4 << 20},
      {.name = "file size limit, new output",
       .options = {.fileSizeLimit = 20000},
       .status = 1,
       .lines = Lines::CannotCreate},
      {.name = "file size limit, earlier output",
       .arrange = Arrange::EarlierOutput,
       .options = {.fileSizeLimit = 20000},
       .status = 1,
       .lines = Lines::CannotCreate},
      {.name = "file size limit, hard link: both names keep the earlier bytes",
       .arrange = Arrange::HardLinkedOutput,
       .options = {.fileSizeLimit = 20000},
       .status = 1,
       .lines = Lines::CannotCreate},
  });
}

TEST(OutputFaults, TableOfSignalsDuringTheWrite) {
  const Interruption atFirstWrite{.signal = SIGKILL};
  std::vector<FaultRow> rows = {
      {.name = "SIGTERM while a new output is written",
       .input = Input::Long,
       .options = {.interruption = {.signal = SIGTERM}},
       .status = 128 + SIGTERM,
       .during = During::OnlyEarlierNamesOrTheTemporary},
      {.name = "SIGTERM under a narrow umask: the temporary is no more open than the output",
       .input = Input::Long,
       .options = {.umask = 077, .interruption = {.signal = SIGTERM}},
       .routes = Routes::NamedOnly,
       .status = 128 + SIGTERM,
       .during = During::OnlyEarlierNamesOrTheTemporary},
      {.name = "SIGINT while an earlier output is replaced",
       .arrange = Arrange::EarlierOutput,
       .input = Input::Long,
       .options = {.interruption = {.signal = SIGINT}},
       .status = 128 + SIGINT,
       .during = During::OnlyEarlierNamesOrTheTemporary},
      {.name = "SIGHUP while an earlier output is replaced",
       .arrange = Arrange::EarlierOutput,
       .input = Input::Long,
       .options = {.interruption = {.signal = SIGHUP}},
       .status = 128 + SIGHUP},
      {.name = "SIGPIPE while an earlier output is replaced",
       .arrange = Arrange::EarlierOutput,
       .input = Input::Long,
       .options = {.interruption = {.signal = SIGPIPE}},
       .status = 128 + SIGPIPE},
      {.name = "SIGKILL while a new output is written",
       .input = Input::Long,
       .options = {.interruption = atFirstWrite},
       .status = 128 + SIGKILL,
       .leftover = Leftover::OneTemporaryWhenNamed},
      {.name = "SIGKILL while an earlier output is replaced",
       .arrange = Arrange::EarlierOutput,
       .input = Input::Long,
       .options = {.interruption = atFirstWrite},
       .status = 128 + SIGKILL,
       .leftover = Leftover::OneTemporaryWhenNamed},
      {.name = "SIGTERM as the replacement is being named: it completes first",
       .arrange = Arrange::EarlierOutput,
       .input = Input::Long,
       .options = {.interruption = {.syscall = SYS_renameat, .outputOnly = false, .signal = SIGTERM}},
       .status = 128 + SIGTERM,
       .written = {"in.raw"}},
      // A hidden name is the only way to put a nameless file over an earlier one; a kill in
      // the moment between naming it and renaming it leaves that name.
      {.name = "SIGKILL between naming the replacement and renaming it",
       .arrange = Arrange::EarlierOutput,
       .input = Input::Long,
       .options = {.interruption = {.syscall = SYS_renameat, .outputOnly = false, .signal = SIGKILL}},
       .status = 128 + SIGKILL,
       .leftover = Leftover::OneTemporary},
      {.name = "FIFO whose reader leaves: SIGPIPE ends the run, the FIFO stays",
       .arrange = Arrange::FifoWithLeavingReader,
       .input = Input::Long,
       .status = 128 + SIGPIPE},
      // A stream short enough to be written from the thread that the test follows; a signal
      // the run handles arrives once the call it stops at is made, and waits until the
      // rewrite in place is whole.
      {.name = "SIGINT as space is taken for a rewrite in place: it ends the run once both names show the new bytes",
       .arrange = Arrange::HardLinkedOutput,
       .options = {.interruption = {.syscall = SYS_fallocate, .signal = SIGINT}},
       .status = 128 + SIGINT,
       .written = {"in.raw", "other.raw"}},
      {.name = "SIGKILL before the first byte of a rewrite in place: both names as they were",
       .arrange = Arrange::HardLinkedOutput,
       .options = {.interruption = atFirstWrite},
       .status = 128 + SIGKILL},
      // Stopped where the entries inherited from the directory are replaced by the earlier
      // output's; SIGCONT only lets the run go on.
      {.name = "a replacement is never open to a user that its final attributes shut out",
       .arrange = Arrange::OutputUnderDefaultAcl,
       .options = {.interruption = {.syscall = SYS_fremovexattr, .outputOnly = false, .signal = SIGCONT}},
       .routes = Routes::NamedOnly,
       .written = {"in.raw"},
       .during = During::TemporaryShutToNobody},
  };
  // Another program makes the output name just before the new output takes it: what stands
  // there is chosen for again, and replaced as an earlier output is.
  const auto nameTakenAt = [](long syscall) {
    return Interruption{
        .syscall = syscall, .outputOnly = false, .signal = SIGCONT, .whileStopped = [](const fs::path& directory) {
          write_file(directory / "in.raw", kEarlier);
        }};
  };
  rows.push_back({.name = "the name taken just before a new output is linked: replaced as an earlier output",
                  .options = {.interruption = nameTakenAt(SYS_linkat)},
                  .routes = Routes::AnonymousOnly,
                  .written = {"in.raw"}});
  rows.push_back({.name = "the name taken just before a new output is renamed: replaced as an earlier output",
                  .options = {.interruption = nameTakenAt(SYS_renameat2)},
                  .routes = Routes::NamedOnly,
                  .written = {"in.raw"}});
  // Every signal that ends a run from outside removes the named temporary.
  constexpr std::array kOtherEndingSignals = {SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR};
  for (const int signal : kOtherEndingSignals) {
    rows.push_back({.name = strsignal(signal),
                    .input = Input::Long,
                    .options = {.interruption = {.signal = signal}},
                    .routes = Routes::NamedOnly,
                    .status = 128 + signal});
  }
  rows.push_back({.name = "a real-time signal",
                  .input = Input::Long,
                  .options = {.interruption = {.signal = SIGRTMIN + 3}},
                  .routes = Routes::NamedOnly,
                  .status = 128 + SIGRTMIN + 3});
  run_fault_table(rows);
}

TEST(OutputFaults, TableOfFailedSystemCalls) {
  const auto failing = [](long syscall, int error, int fromDescriptor = 3) {
    return RunOptions{.failedCall = FailedCall{.syscall = syscall, .error = error, .fromDescriptor = fromDescriptor}};
  };
  // The loader and the input close descriptor 3 before the output's directory takes it;
  // what the output opens beside it comes after.
  constexpr int kBesideTheDirectory = 4;
  const RunOptions noAnonymousAccess{
      .failedCall = FailedCall{.syscall = SYS_openat, .error = EACCES, .argument = 2, .flags = kAnonymousFileFlag}};
  run_fault_table({
      {.name = "fdatasync fails while an earlier output is replaced: it stays",
       .arrange = Arrange::EarlierOutput,
       .options = failing(SYS_fdatasync, EIO),
       .status = 1,
       .lines = Lines::CannotCreate},
      {.name = "fdatasync fails after a rewrite in place: the run fails",
       .arrange = Arrange::HardLinkedOutput,
       .options = failing(SYS_fdatasync, EIO),
       .status = 1,
       .lines = Lines::CannotCreate,
       .written = {"in.raw", "other.raw"}},
      {.name = "a rename refused: the earlier output is rewritten in place",
       .arrange = Arrange::EarlierOutput,
       .options = failing(SYS_renameat, EBUSY, -1),
       .written = {"in.raw"}},
      {.name = "no space for the new file: nothing is left",
       .options = failing(SYS_pwrite64, ENOSPC),
       .status = 1,
       .lines = Lines::CannotCreate},
      {.name = "the new file's space refused beforehand: it is written as a plain write would",
       .options = failing(SYS_fallocate, ENOSPC),
       .written = {"in.raw"}},
      {.name = "no space for the replacement: the earlier output stays",
       .arrange = Arrange::EarlierOutput,
       .options = failing(SYS_pwrite64, ENOSPC),
       .status = 1,
       .lines = Lines::CannotCreate},
      {.name = "no space to rewrite in place: both names keep the earlier bytes",
       .arrange = Arrange::HardLinkedOutput,
       .options = failing(SYS_fallocate, ENOSPC),
       .status = 1,
       .lines = Lines::CannotCreate},
      {.name = "a failed close of a new output: nothing is left",
       .options = failing(SYS_close, EIO, kBesideTheDirectory),
       .status = 1,
       .lines = Lines::CannotCreate},
      {.name = "a failed close of a replacement fails the run",
       .arrange = Arrange::EarlierOutput,
       .options = failing(SYS_close, EIO, kBesideTheDirectory),
       .status = 1,
       .lines = Lines::CannotCreate,
       .written = {"in.raw"}},
      {.name = "a failed truncation after a rewrite in place fails the run",
       .arrange = Arrange::HardLinkedOutput,
       .options = failing(SYS_ftruncate, EIO),
       .status = 1,
       .lines = Lines::CannotCreate,
       .written = {"in.raw", "other.raw"}},
      {.name = "anonymous files refused with EACCES: a named temporary instead",
       .options = noAnonymousAccess,
       .routes = Routes::AnonymousOnly,
       .written = {"in.raw"}},
      // No /proc, and a kernel that links a descriptor only for a privileged user.
      {.name = "a link refused: the new output under a named temporary instead",
       .options = failing(SYS_linkat, ENOENT, -1),
       .routes = Routes::AnonymousOnly,
       .written = {"in.raw"}},
      {.name = "a link refused: the earlier output is rewritten in place",
       .arrange = Arrange::EarlierOutput,
       .options = failing(SYS_linkat, EPERM, -1),
       .routes = Routes::AnonymousOnly,
       .written = {"in.raw"}},
      // An unprivileged user may not link a descriptor itself; its entry under /proc it may.
      {.name = "a descriptor's link refused: the new output linked through /proc",
       .options = {.failedCall =
                       FailedCall{.syscall = SYS_linkat, .error = EPERM, .argument = 4, .flags = AT_EMPTY_PATH}},
       .routes = Routes::AnonymousOnly,
       .written = {"in.raw"}},
      {.name = "a rename without replacing unsupported: the new output linked and its hidden name removed",
       .options = failing(SYS_renameat2, EINVAL, -1),
       .routes = Routes::NamedOnly,
       .written = {"in.raw"}},
      {.name = "a file system that cannot reserve space: a rewrite in place goes ahead as a plain write",
       .arrange = Arrange::HardLinkedOutput,
       .options = failing(SYS_fallocate, EOPNOTSUPP),
       .written = {"in.raw", "other.raw"}},
      {.name = "a rename without replacing refused: no new output",
       .options = failing(SYS_renameat2, EIO, -1),
       .routes = Routes::NamedOnly,
       .status = 1,
       .lines = Lines::CannotCreate},
      {.name = "extended attributes that cannot be given: rewritten in place",
       .arrange = Arrange::EarlierOutput,
       .options = failing(SYS_fsetxattr, EPERM),
       .written = {"in.raw"}},
  });
}

TEST(OutputFaults, TableOfConsolesThatCannotBeWritten) {
  run_fault_table({
      {.name = "standard output on a full device: the output is still written",
       .options = {.standardOutput = StandardOutput::Full},
       .status = 1,
       .lines = Lines::Unread,
       .written = {"in.raw"},
       .errors = "dravel: write error: No space left on device\n"},
      {.name = "standard output closed: no console byte lands in a file",
       .options = {.standardOutput = StandardOutput::Closed},
       .status = 1,
       .lines = Lines::Unread,
       .written = {"in.raw"},
       .errors = "dravel: write error: Bad file descriptor\n"},
      {.name = "standard output closed while an earlier output is rewritten in place",
       .arrange = Arrange::HardLinkedOutput,
       .options = {.standardOutput = StandardOutput::Closed},
       .status = 1,
       .lines = Lines::Unread,
       .written = {"in.raw", "other.raw"},
       .errors = "dravel: write error: Bad file descriptor\n"},
      {.name = "broken pipe on standard output ends the run before any output",
       .options = {.standardOutput = StandardOutput::BrokenPipe},
       .status = 128 + SIGPIPE,
       .lines = Lines::Unread},
      {.name = "broken pipe on standard output leaves an earlier output as it was",
       .arrange = Arrange::EarlierOutput,
       .options = {.standardOutput = StandardOutput::BrokenPipe},
       .status = 128 + SIGPIPE,
       .lines = Lines::Unread},
  });
}

}  // namespace
}  // namespace dravel
#endif  // _WIN32
