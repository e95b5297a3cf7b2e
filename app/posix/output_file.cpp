#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "app/platform.hpp"
#include "app/posix/descriptor_writes.hpp"
#include "app/posix/file_descriptor.hpp"

// Which way the bytes take to the output name:
//  - nothing there yet: an anonymous file in the target directory, written and then
//    linked under the name, so that no signal, crash or power cut can leave a stray file;
//  - an earlier regular output with one link: a new anonymous file with the earlier
//    owner, group and mode, flushed, then linked under a short temporary name and renamed
//    over the output in one step, so readers and a full disk only ever see a whole file;
//  - a regular output with more links, or whose owner or group cannot be kept: rewritten
//    in place, so that every link shows the new bytes;
//  - a FIFO or a device: opened and written like any plain open.
// Where the file system refuses anonymous files, a named temporary takes their place;
// the usual termination signals remove it before they end the run.
namespace dravel {

namespace {

// Writes go out in pieces of this size, so that the flush that follows a replacement
// finds most of the data already on its way to the disk.
constexpr std::size_t kPieceSize = std::size_t{1} << 21;

// As many symbolic links as the system itself follows in one path.
constexpr int kMaxLinks = 40;

// --- removal of a named temporary when a signal ends the run ---

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// What the signal handler needs, prepared beforehand: it may only make async-signal-safe
// calls, so the name sits in a fixed buffer beside the open directory.
struct NamedTemporary {
  volatile std::sig_atomic_t exists = 0;
  int directory = -1;
  char name[128] = {};
};
NamedTemporary g_named_temporary;

extern "C" void remove_named_temporary_and_end(int signal) {
  if (g_named_temporary.exists != 0) ::unlinkat(g_named_temporary.directory, g_named_temporary.name, 0);
  // The handler was installed for one use: once it returns, the signal pending again
  // takes its default action, and the run ends by the signal itself.
  ::raise(signal);
}

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kEndingSignals) sigaddset(&set, signal);
  return set;
}

void install_removal_on_signals() {
  struct sigaction action {};
  action.sa_handler = &remove_named_temporary_and_end;
  action.sa_flags = static_cast<int>(SA_RESETHAND | SA_RESTART);
  action.sa_mask = ending_signals();
  for (const int signal : kEndingSignals) {
    struct sigaction previous {};
    // A signal the caller chose to ignore (nohup, a background job) stays ignored.
    if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
      ::sigaction(signal, &action, nullptr);
    }
  }
}

// Holds the ending signals back while a name is being made or taken away, so that the
// handler always knows whether the named temporary exists.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld() {
    const sigset_t set = ending_signals();
    ::sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;
  ~EndingSignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_{};
};

// --- where the output goes ---

struct PathParts {
  std::string directory;
  std::string name;
};

PathParts split_path(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

FileDescriptor open_directory(int base, const std::string& path) {
  return FileDescriptor(::openat(base, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The entry the bytes end up in: never a symbolic link, since links are followed as a
// plain open follows them.
struct Destination {
  FileDescriptor directory;
  std::string name;
  std::optional<struct stat> existing;  // empty when there is nothing at the name yet
};

std::optional<std::string> read_link(int directory, const std::string& name) {
  char target[PATH_MAX];
  const ssize_t length = ::readlinkat(directory, name.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(length));
}

// Follows links at the output name, each target taken relative to its link's directory.
// Empty when a plain open would fail too: a missing directory, a name too long, a loop.
std::optional<Destination> find_destination(const std::string& outputName) {
  PathParts parts = split_path(outputName);
  FileDescriptor directory = open_directory(AT_FDCWD, parts.directory);
  for (int links = 0; directory.get() >= 0 && !parts.name.empty(); ++links) {
    struct stat status {};
    if (::fstatat(directory.get(), parts.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return std::nullopt;
      return Destination{std::move(directory), std::move(parts.name), std::nullopt};
    }
    if (!S_ISLNK(status.st_mode)) return Destination{std::move(directory), std::move(parts.name), status};
    if (links == kMaxLinks) return std::nullopt;
    const auto target = read_link(directory.get(), parts.name);
    if (!target) return std::nullopt;
    parts = split_path(*target);
    directory = open_directory(directory.get(), parts.directory);
  }
  return std::nullopt;
}

// --- writing ---

// Flushes a file on a thread of its own while its pieces are still being written. Starting
// the write-back early is not enough: where the disk makes its data durable only on a flush
// (a virtual disk with a write-back cache), the flush's cost grows with the bytes it finds,
// so every piece written is flushed at once and the final flush finds little left.
class BackgroundFlush {
 public:
  explicit BackgroundFlush(int fd) : fd_(fd) {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return;
    // The ending signals stay with the writing thread, whose handler knows what exists.
    const sigset_t held = ending_signals();
    started_ = ::pthread_attr_setsigmask_np(&attributes, &held) == 0 &&
               ::pthread_create(&thread_, &attributes, &BackgroundFlush::run, this) == 0;
    ::pthread_attr_destroy(&attributes);
  }
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;
  ~BackgroundFlush() { finish(); }

  // Another piece has reached the file.
  void piece_written() {
    pieces_.fetch_add(1);
    pieces_.notify_one();
  }

  // Waits for the thread; false when one of its flushes failed. An error is reported to a
  // file's flushes once only, so the final flush alone would not see it.
  bool finish() {
    if (started_) {
      pieces_.fetch_or(kFinished);
      pieces_.notify_one();
      ::pthread_join(thread_, nullptr);
      started_ = false;
    }
    return !failed_.load();
  }

 private:
  static constexpr std::uint64_t kFinished = std::uint64_t{1} << 63;

  static void* run(void* self) {
    auto& flush = *static_cast<BackgroundFlush*>(self);
    std::uint64_t flushed = 0;
    for (;;) {
      flush.pieces_.wait(flushed);
      const std::uint64_t now = flush.pieces_.load();
      if ((now & kFinished) != 0) return nullptr;
      flushed = now;
      if (::fdatasync(flush.fd_) != 0) flush.failed_.store(true);
    }
  }

  int fd_;
  pthread_t thread_{};
  bool started_ = false;
  std::atomic<std::uint64_t> pieces_{0};
  std::atomic<bool> failed_{false};
};

// Writes `bytes` from the file's current position. With `flushFollows`, each piece's
// write-back and flush start at once, so that the final flush has little left to wait for.
bool write_pieces(int fd, ByteView bytes, bool flushFollows) {
  std::optional<BackgroundFlush> flush;
  if (flushFollows) flush.emplace(fd);
  for (std::size_t offset = 0; offset < bytes.size(); offset += kPieceSize) {
    const ByteView piece = bytes.subspan(offset, std::min(kPieceSize, bytes.size() - offset));
    if (!write_whole(fd, piece.data(), piece.size())) return false;
    if (flush) {
      ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(piece.size()), SYNC_FILE_RANGE_WRITE);
      flush->piece_written();
    }
  }
  return !flush || flush->finish();
}

// Only bytes that take the place of earlier ones are flushed: after a power cut a new
// name may be missing or empty, but an earlier output must never have been swapped for
// an empty file.
bool write_and_flush_if(int fd, ByteView bytes, bool replacing) {
  return write_pieces(fd, bytes, replacing) && (!replacing || ::fdatasync(fd) == 0);
}

mode_t creation_mask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

enum class Attempt {
  Done,
  Failed,
  OwnerNotKept,  // the new file cannot take the earlier output's owner or group
  NoAnonymousFiles,
};

// Gives the new file, still nameless or private, the owner, group and mode it ends up
// with: those of the earlier output, or those of a plain create.
Attempt settle_owner_and_mode(int fd, const struct stat* earlier) {
  if (earlier == nullptr) return ::fchmod(fd, 0666 & ~creation_mask()) == 0 ? Attempt::Done : Attempt::Failed;
  struct stat created {};
  if (::fstat(fd, &created) != 0) return Attempt::Failed;
  // The owner first: changing it clears the set-user-ID and set-group-ID bits.
  if ((created.st_uid != earlier->st_uid || created.st_gid != earlier->st_gid) &&
      ::fchown(fd, earlier->st_uid, earlier->st_gid) != 0) {
    return Attempt::OwnerNotKept;
  }
  return ::fchmod(fd, earlier->st_mode & 07777) == 0 ? Attempt::Done : Attempt::Failed;
}

std::string temporary_name(const std::string& name, int attempt) {
  // Only the start of the output's name, so that the temporary name stays short.
  constexpr std::size_t kNameKept = 64;
  std::string temporary = ".";
  temporary.append(name, 0, kNameKept).append(".").append(std::to_string(::getpid()));
  temporary.append(".").append(std::to_string(attempt)).append(".tmp");
  return temporary;
}

constexpr int kNameAttempts = 100;

bool link_anonymous(int fd, int directory, const char* name) {
  if (::linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0) return true;
  // Linking a descriptor itself needs a privilege; its entry under /proc does not.
  if (errno != ENOENT && errno != EPERM) return false;
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, link, directory, name, AT_SYMLINK_FOLLOW) == 0;
}

// Names the anonymous file: straight under the output name when that is free, otherwise
// under a temporary name renamed over it; the signals wait, so the temporary name never
// outlives the run.
Attempt name_anonymous(int fd, const Destination& destination) {
  const int directory = destination.directory.get();
  if (!destination.existing) {
    if (link_anonymous(fd, directory, destination.name.c_str())) return Attempt::Done;
    if (errno == ENOENT) return Attempt::NoAnonymousFiles;
    if (errno != EEXIST) return Attempt::Failed;
  }
  const EndingSignalsHeld held;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string temporary = temporary_name(destination.name, attempt);
    if (!link_anonymous(fd, directory, temporary.c_str())) {
      if (errno == EEXIST) continue;
      return errno == ENOENT ? Attempt::NoAnonymousFiles : Attempt::Failed;
    }
    if (::renameat(directory, temporary.c_str(), directory, destination.name.c_str()) == 0) return Attempt::Done;
    ::unlinkat(directory, temporary.c_str(), 0);
    return Attempt::Failed;
  }
  return Attempt::Failed;
}

Attempt write_anonymous(const Destination& destination, ByteView bytes) {
  FileDescriptor file(::openat(destination.directory.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (file.get() < 0) return Attempt::NoAnonymousFiles;
  const struct stat* earlier = destination.existing ? &*destination.existing : nullptr;
  if (const Attempt settled = settle_owner_and_mode(file.get(), earlier); settled != Attempt::Done) return settled;
  if (!write_and_flush_if(file.get(), bytes, earlier != nullptr)) return Attempt::Failed;
  const Attempt named = name_anonymous(file.get(), destination);
  if (named != Attempt::Done) return named;
  return file.close() ? Attempt::Done : Attempt::Failed;
}

// A temporary file under a name of its own beside the output, known to the signal handler
// from the moment it exists.
FileDescriptor create_named_temporary(const Destination& destination) {
  const EndingSignalsHeld held;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string temporary = temporary_name(destination.name, attempt);
    FileDescriptor file(::openat(destination.directory.get(), temporary.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() >= 0) {
      g_named_temporary.directory = destination.directory.get();
      std::strncpy(g_named_temporary.name, temporary.c_str(), sizeof g_named_temporary.name - 1);
      g_named_temporary.exists = 1;
      return file;
    }
    if (errno != EEXIST) break;
  }
  return FileDescriptor(-1);
}

// Renames the named temporary over the output name, or removes it.
bool settle_named_temporary(const Destination& destination, bool keep) {
  const EndingSignalsHeld held;
  const int directory = destination.directory.get();
  keep = keep && ::renameat(directory, g_named_temporary.name, directory, destination.name.c_str()) == 0;
  if (!keep) ::unlinkat(directory, g_named_temporary.name, 0);
  g_named_temporary.exists = 0;
  return keep;
}

Attempt write_named(const Destination& destination, ByteView bytes) {
  FileDescriptor file = create_named_temporary(destination);
  if (file.get() < 0) return Attempt::Failed;
  const struct stat* earlier = destination.existing ? &*destination.existing : nullptr;
  const Attempt settled = settle_owner_and_mode(file.get(), earlier);
  bool ok = settled == Attempt::Done && write_and_flush_if(file.get(), bytes, earlier != nullptr);
  ok = file.close() && ok;
  ok = settle_named_temporary(destination, ok);
  if (settled == Attempt::OwnerNotKept) return settled;
  return ok ? Attempt::Done : Attempt::Failed;
}

// Rewrites the output itself. Its space is taken before the first old byte is
// overwritten, so a full disk or a file size limit still leaves the earlier bytes.
bool write_in_place(const Destination& destination, ByteView bytes) {
  FileDescriptor file(
      ::openat(destination.directory.get(), destination.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return false;
  const auto size = static_cast<off_t>(bytes.size());
  if (size > 0 && ::fallocate(file.get(), 0, 0, size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS) return false;
  bool ok = write_pieces(file.get(), bytes, true) && ::ftruncate(file.get(), size) == 0 && ::fdatasync(file.get()) == 0;
  ok = file.close() && ok;
  return ok;
}

// A FIFO or a device takes the bytes as a plain open would give them to it.
bool write_to_special(const Destination& destination, ByteView bytes) {
  FileDescriptor file(
      ::openat(destination.directory.get(), destination.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return false;
  bool ok = write_pieces(file.get(), bytes, false);
  ok = file.close() && ok;
  return ok;
}

bool write_regular(const Destination& destination, ByteView bytes) {
  Attempt attempt = write_anonymous(destination, bytes);
  if (attempt == Attempt::NoAnonymousFiles) attempt = write_named(destination, bytes);
  if (attempt == Attempt::OwnerNotKept) return write_in_place(destination, bytes);
  return attempt == Attempt::Done;
}

}  // namespace

bool write_output(const std::string& outputName, ByteView bytes) {
  // A file size limit must fail the write, not kill the run before it can clean up.
  std::signal(SIGXFSZ, SIG_IGN);
  install_removal_on_signals();

  const std::optional<Destination> destination = find_destination(outputName);
  if (!destination) return false;
  if (!destination->existing) return write_regular(*destination, bytes);
  const struct stat& existing = *destination->existing;
  if (S_ISDIR(existing.st_mode)) return false;
  // What a plain open could not write is left alone.
  if (::faccessat(destination->directory.get(), destination->name.c_str(), W_OK, AT_EACCESS) != 0) return false;
  if (!S_ISREG(existing.st_mode)) return write_to_special(*destination, bytes);
  if (existing.st_nlink > 1) return write_in_place(*destination, bytes);
  return write_regular(*destination, bytes);
}

}  // namespace dravel
