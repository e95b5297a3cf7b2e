// What another local user can leave at the output name in a sticky, world-writable
// directory such as /tmp, tried as root with the system's protections of links, FIFOs and
// regular files switched on as Debian ships them. Each scene is built twice: a plain
// `printf x > out` runs in one copy and dravel in the other. dravel must end as the plain
// redirection ends (refused, or written), and the two copies must change in exactly the
// same places, with the same owner, mode and attributes there.
#ifndef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/binary_runner.hpp"
#include "tests/directory_snapshot.hpp"

namespace dravel {
namespace {

using namespace dravel::testing;

// Another user, the one who plants things. The kernel's checks need no account for her.
constexpr uid_t kMallory = 4242;

const Bytes kPrecious = {'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'};
const Bytes kEarlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};

// Four seconds of 44.1 kHz 8-bit mono, and its 64256-byte stream.
Bytes input_wav() { return make_wav({.sampleRate = 44100}, Bytes(std::size_t{4} * 44100, 0x90)); }
const Bytes kStream(64256, 4);
std::string report(const std::string& input) {
  return "OK:  File '" + input +
         "' opened successfully [PCM, 44100 Hz, 1 channel(s), 8 bit per sample, 176400 samples]\n";
}

// The protections at 1 for as long as a scene runs, and as they were afterwards. The
// settings are the machine's, not the test's: two test runs at once on one machine (two CI
// runs, say) take turns, so that neither puts them back while the other's scenes run.
class Protections {
 public:
  Protections() : turn_(::open("/run/lock/dravel-test-protections", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    // Waited for with a bound that only a run stuck holding them reaches.
    for (int tries = 0; turn_ >= 0 && ::flock(turn_, LOCK_EX | LOCK_NB) != 0; ++tries) {
      if (tries == 12000) {
        active_ = false;
        return;
      }
      ::usleep(50000);
    }
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      std::ifstream current(path(i));
      active_ = active_ && static_cast<bool>(current >> earlier_[i]);
      active_ = active_ && set(i, "1");
    }
  }
  Protections(const Protections&) = delete;
  Protections& operator=(const Protections&) = delete;
  ~Protections() {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (!earlier_[i].empty()) set(i, earlier_[i]);
    }
    if (turn_ >= 0) ::close(turn_);
  }
  bool active() const { return active_; }

 private:
  static constexpr std::array<const char*, 3> kNames = {"protected_symlinks", "protected_regular", "protected_fifos"};
  static std::string path(std::size_t i) { return std::string("/proc/sys/fs/") + kNames[i]; }
  static bool set(std::size_t i, const std::string& value) {
    std::ofstream out(path(i));
    out << value << "\n";
    out.close();
    return static_cast<bool>(out);
  }

  int turn_;
  bool active_ = true;
  std::array<std::string, 3> earlier_;
};

// --- scenes ---

// What stands at the output name, or on the way to it.
enum class Plant {
  Nothing,
  LinkToFile,            // tmp/in.raw -> ../secret/target, a file of root's
  DanglingLink,          // tmp/in.raw -> ../secret/new
  LinkChain,             // tmp/in.raw -> hop -> ../secret/target
  LinkToBlockDevice,     // tmp/in.raw -> a loop device over disk.img
  RegularFile,           // tmp/in.raw itself
  LinkedFile,            // tmp/in.raw, with a second name in mallory/
  Fifo,                  // tmp/in.raw, a FIFO nobody reads
  FifoWithReader,        // tmp/in.raw, a FIFO that the test holds open for reading
  LinkToRunningProgram,  // tmp/in.raw -> ../program, a program that is running
  LinkToOwnProgram,      // tmp/in.raw -> /proc/self/exe
  LinkToDeletedFile,     // tmp/in.raw -> /proc/self/fd/7, a deleted file the run holds
  MountedFile,           // bound.raw mounted on tmp/in.raw
  FileWithAcl,           // tmp/in.raw with an ACL that shuts mallory out, and a user attribute
  DefaultAcl,            // nothing at tmp/in.raw; tmp/ has a default ACL
  LinkedDirectory,       // mallory/sticky/d -> ../../out, in her own sticky directory
  LinkToDirectory,       // tmp/d -> ../out
  LockedDirectory,       // locked/in.raw writable by all, in a directory only root may write
};

enum class Who { Root, Mallory };

struct SceneRow {
  const char* name;
  Plant plant;
  Who planter;                    // who owns what is planted
  bool plainWrites;               // whether `printf x > out` succeeds there
  std::set<std::string> written;  // what both runs change
  const char* input = "tmp/in.wav";
  Who caller = Who::Root;
};

bool runs_program(pid_t process) {
  std::error_code error;
  return fs::read_symlink("/proc/" + std::to_string(process) + "/exe", error).filename() == "program";
}

// One copy of a scene, with what it holds outside its directory: a loop device, a running
// program, a mount, a deleted file.
class Scene {
 public:
  Scene(const SceneRow& row) : row_(row) {
    fs::permissions(root(), static_cast<fs::perms>(0755));
    make_directory("tmp", 01777, 0);
    make_directory("secret", 0700, 0);
    make_directory("mallory", 0755, kMallory);
    make_file("secret/target", kPrecious, 0644, 0);
    write_file(at("tmp/in.wav"), input_wav());
    plant();
    if (std::string(row_.input) != "tmp/in.wav") {
      write_file(at(row_.input), input_wav());
    }
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;
  ~Scene() {
    if (mounted_) umount2(at("tmp/in.raw").c_str(), MNT_DETACH);
    if (!loopDevice_.empty()) run_binary(root(), {"losetup", "--detach", loopDevice_});
    if (program_ > 0) {
      kill(program_, SIGKILL);
      waitpid(program_, nullptr, 0);
    }
    if (held_ >= 0) close(held_);
    if (reader_ >= 0) close(reader_);
  }

  const fs::path& root() const { return directory_.path; }
  fs::path at(const std::string& relative) const { return root() / relative; }
  // What the run must have as its descriptor 7, if anything.
  int held() const { return held_; }
  // The bytes that reached what the scene holds outside its directory.
  Bytes delivered() const {
    Bytes bytes;
    const int fd = held_ >= 0 ? held_ : reader_;
    std::uint8_t buffer[65536];
    ssize_t got = 0;
    off_t offset = 0;
    while (fd >= 0 &&
           (got = held_ >= 0 ? pread(fd, buffer, sizeof buffer, offset) : read(fd, buffer, sizeof buffer)) > 0) {
      bytes.insert(bytes.end(), buffer, buffer + got);
      offset += got;
    }
    return bytes;
  }
  std::string skipped() const { return skipped_; }

 private:
  uid_t planter() const { return row_.planter == Who::Mallory ? kMallory : 0; }
  void make_directory(const std::string& relative, mode_t mode, uid_t owner) const {
    fs::create_directories(at(relative));
    ASSERT_EQ(chown(at(relative).c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(at(relative).c_str(), mode), 0);
  }
  void make_file(const std::string& relative, const Bytes& bytes, mode_t mode, uid_t owner) const {
    write_file(at(relative), bytes);
    ASSERT_EQ(chown(at(relative).c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(at(relative).c_str(), mode), 0);
  }
  void make_link(const std::string& target, const std::string& relative) const {
    fs::create_symlink(target, at(relative));
    ASSERT_EQ(lchown(at(relative).c_str(), planter(), planter()), 0);
  }

  void plant() {
    switch (row_.plant) {
      case Plant::Nothing:
        return;
      case Plant::LinkToFile:
        return make_link("../secret/target", "tmp/in.raw");
      case Plant::DanglingLink:
        return make_link("../secret/new", "tmp/in.raw");
      case Plant::LinkChain:
        make_link("hop", "tmp/in.raw");
        return make_link("../secret/target", "tmp/hop");
      case Plant::LinkToBlockDevice: {
        write_file(at("disk.img"), Bytes(1 << 20, 0));
        const RunResult attached = run_binary(root(), {"losetup", "--find", "--show", "disk.img"});
        if (attached.status != 0) {
          skipped_ = "cannot attach a loop device: " + attached.errors;
          return;
        }
        loopDevice_ = attached.console.substr(0, attached.console.find('\n'));
        return make_link(loopDevice_, "tmp/in.raw");
      }
      case Plant::RegularFile:
        return make_file("tmp/in.raw", kEarlier, 0644, planter());
      case Plant::LinkedFile:
        make_file("tmp/in.raw", kEarlier, 0644, planter());
        fs::create_hard_link(at("tmp/in.raw"), at("mallory/other.raw"));
        return;
      case Plant::Fifo:
      case Plant::FifoWithReader:
        ASSERT_EQ(mkfifo(at("tmp/in.raw").c_str(), 0666), 0);
        ASSERT_EQ(chown(at("tmp/in.raw").c_str(), planter(), planter()), 0);
        if (row_.plant == Plant::FifoWithReader) reader_ = open(at("tmp/in.raw").c_str(), O_RDONLY | O_NONBLOCK);
        return;
      case Plant::LinkToRunningProgram:
        fs::copy_file("/bin/sleep", at("program"));
        ASSERT_EQ(chmod(at("program").c_str(), 0755), 0);
        program_ = fork();
        if (program_ == 0) {
          execl(at("program").c_str(), "program", "300", nullptr);
          _exit(127);
        }
        // Its text is busy once exec has replaced the child, within a minute however busy the machine.
        for (int i = 0; i < 60000 && !runs_program(program_); ++i) usleep(1000);
        return make_link("../program", "tmp/in.raw");
      case Plant::LinkToOwnProgram:
        return make_link("/proc/self/exe", "tmp/in.raw");
      case Plant::LinkToDeletedFile:
        held_ = open(at("deleted.raw").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(held_, 0);
        fs::remove(at("deleted.raw"));
        return make_link("/proc/self/fd/7", "tmp/in.raw");
      case Plant::MountedFile:
        make_file("bound.raw", kEarlier, 0644, 0);
        make_file("tmp/in.raw", kEarlier, 0644, 0);
        if (mount(at("bound.raw").c_str(), at("tmp/in.raw").c_str(), nullptr, MS_BIND, nullptr) != 0) {
          skipped_ = std::string("cannot bind-mount a file: ") + std::strerror(errno);
          return;
        }
        mounted_ = true;
        return;
      case Plant::FileWithAcl: {
        make_file("tmp/in.raw", kEarlier, 0644, 0);
        const std::string access = acl(
            {{kUserObj, 6, kNoId}, {kUser, 0, kMallory}, {kGroupObj, 4, kNoId}, {kMask, 4, kNoId}, {kOther, 4, kNoId}});
        ASSERT_EQ(setxattr(at("tmp/in.raw").c_str(), "system.posix_acl_access", access.data(), access.size(), 0), 0);
        ASSERT_EQ(setxattr(at("tmp/in.raw").c_str(), "user.note", "kept", 4, 0), 0);
        return;
      }
      case Plant::DefaultAcl: {
        const std::string inherited = acl(
            {{kUserObj, 7, kNoId}, {kUser, 6, kMallory}, {kGroupObj, 5, kNoId}, {kMask, 7, kNoId}, {kOther, 0, kNoId}});
        ASSERT_EQ(setxattr(at("tmp").c_str(), "system.posix_acl_default", inherited.data(), inherited.size(), 0), 0);
        return;
      }
      case Plant::LinkedDirectory:
        make_directory("mallory/sticky", 01777, kMallory);
        make_directory("out", 0755, 0);
        return make_link("../../out", "mallory/sticky/d");
      case Plant::LinkToDirectory:
        make_directory("out", 0755, 0);
        return make_link("../out", "tmp/d");
      case Plant::LockedDirectory:
        make_directory("locked", 0755, 0);
        return make_file("locked/in.raw", kEarlier, 0666, 0);
    }
  }

  const SceneRow& row_;
  ScratchDirectory directory_;
  std::string loopDevice_;
  pid_t program_ = -1;
  int held_ = -1;
  int reader_ = -1;
  bool mounted_ = false;
  std::string skipped_;
};

const SceneRow kScenes[] = {
    // Refused by the kernel's open: nothing may change.
    {"another user's link to a file of root's", Plant::LinkToFile, Who::Mallory, false, {}},
    {"another user's dangling link", Plant::DanglingLink, Who::Mallory, false, {}},
    {"another user's chain of links", Plant::LinkChain, Who::Mallory, false, {}},
    {"another user's link to a block device", Plant::LinkToBlockDevice, Who::Mallory, false, {}},
    {"another user's file", Plant::RegularFile, Who::Mallory, false, {}},
    {"another user's file with a second link", Plant::LinkedFile, Who::Mallory, false, {}},
    {"another user's FIFO that nobody reads", Plant::Fifo, Who::Mallory, false, {}},
    {"another user's FIFO that she reads", Plant::FifoWithReader, Who::Mallory, false, {}},
    {"a link to a running program", Plant::LinkToRunningProgram, Who::Root, false, {}},
    {"a link to the run's own program", Plant::LinkToOwnProgram, Who::Root, false, {}},
    // Written as a plain open writes them.
    {"a new output", Plant::Nothing, Who::Root, true, {"tmp/in.raw"}},
    {"the caller's own link to a file", Plant::LinkToFile, Who::Root, true, {"secret/target"}},
    {"the caller's own dangling link", Plant::DanglingLink, Who::Root, true, {"secret/new"}},
    {"the caller's own link to a block device", Plant::LinkToBlockDevice, Who::Root, true, {"disk.img"}},
    {"the caller's FIFO that the caller reads", Plant::FifoWithReader, Who::Root, true, {}},
    {"a link to an open, deleted file", Plant::LinkToDeletedFile, Who::Root, true, {}},
    {"a file mounted at the output name", Plant::MountedFile, Who::Root, true, {"bound.raw", "tmp/in.raw"}},
    {"an output with an ACL and a user attribute", Plant::FileWithAcl, Who::Root, true, {"tmp/in.raw"}},
    {"a new output under a default ACL", Plant::DefaultAcl, Who::Root, true, {"tmp/in.raw"}},
    {"a path through another user's link in her own sticky directory",
     Plant::LinkedDirectory,
     Who::Mallory,
     true,
     {"out/in.raw"},
     "mallory/sticky/d/in.wav"},
    // The kernel checks a link in a sticky directory only where it ends a path.
    {"a path through another user's link to a directory",
     Plant::LinkToDirectory,
     Who::Mallory,
     true,
     {"out/in.raw"},
     "tmp/d/in.wav"},
    {"a writable output in a directory the caller may not write",
     Plant::LockedDirectory,
     Who::Root,
     true,
     {"locked/in.raw"},
     "locked/in.wav",
     Who::Mallory},
};

TEST(StickyDirectory, EveryScenePlantedAtTheOutputNameEndsAsAPlainRedirectionEnds) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  const Protections protections;
  if (!protections.active()) GTEST_SKIP() << "cannot set fs.protected_symlinks, _regular and _fifos";
  for (const SceneRow& row : kScenes) {
    SCOPED_TRACE(row.name);
    const Scene plain(row);
    const Scene converted(row);
    if (!plain.skipped().empty() || !converted.skipped().empty()) {
      std::cout << "row skipped, \"" << row.name << "\": " << plain.skipped() << converted.skipped() << "\n";
      continue;
    }
    const std::set<std::string>& written = row.written;
    const std::string input = row.input;
    const std::string output = input.substr(0, input.size() - 4) + ".raw";
    RunOptions options{.timeLimitSeconds = 30};
    if (row.caller == Who::Mallory) options.asUser = kMallory;

    const auto plainBefore = snapshot(plain.root());
    options.inheritedAs7 = plain.held();
    const RunResult redirected =
        run_binary(plain.root(), {"timeout", "10", "sh", "-c", "printf x > \"$1\"", "sh", output}, options);
    EXPECT_EQ(redirected.status == 0, row.plainWrites) << redirected.errors;
    const auto plainAfter = snapshot(plain.root());
    EXPECT_EQ(changed(plainBefore, plainAfter), written) << "the row's claim of what a plain open writes";

    const auto before = snapshot(converted.root());
    options.inheritedAs7 = converted.held();
    const RunResult run = run_dravel_binary(converted.root(), {input}, options);
    EXPECT_FALSE(run.timedOut) << "the run hung";
    EXPECT_EQ(run.status, row.plainWrites ? 0 : 1);
    EXPECT_EQ(run.console, kBanner + report(input) + (row.plainWrites ? "" : "ERR: Can't create output file\n"));
    const auto after = snapshot(converted.root());
    EXPECT_EQ(changed(before, after), written);
    for (const std::string& path : written) {
      SCOPED_TRACE(path);
      ASSERT_TRUE(after.contains(path) && plainAfter.contains(path));
      const Bytes& content = after.at(path).content;
      EXPECT_EQ(first_bytes(content, std::min(content.size(), kStream.size())), kStream);
      if (path != "disk.img") {
        EXPECT_EQ(content.size(), kStream.size());
      }
      EXPECT_TRUE(after.at(path).same_attributes(plainAfter.at(path)))
          << "owner, mode, links or attributes differ from what a plain open leaves";
    }
    if (row.plant == Plant::LinkToDeletedFile || row.plant == Plant::FifoWithReader) {
      EXPECT_EQ(converted.delivered(), row.plainWrites ? kStream : Bytes{});
    }
  }
}

}  // namespace
}  // namespace dravel
#endif  // _WIN32
