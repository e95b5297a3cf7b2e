#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/linux/background_flush.hpp"
#include "app/linux/ending_signals.hpp"
#include "app/linux/file_attributes.hpp"
#include "app/linux/file_descriptor.hpp"
#include "app/linux/output_route.hpp"
#include "app/linux/piece_writes.hpp"
#include "app/linux/temporary_file.hpp"
#include "app/platform.hpp"

// The kernel decides whether the output may be written: whatever stands at the output name
// is opened as a plain open opens it, so every check of its own applies (protected links,
// FIFOs and files in sticky directories, busy programs, read-only, immutable and
// append-only files, access control lists). dravel decides only how to write through what
// it opened; output_route.hpp holds that policy.
namespace dravel {

namespace {

struct PathParts {
  std::string directory;
  std::string name;
};

PathParts split_path(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Opened through "/." so that a link naming the directory is an inner part of the path, as
// it is to a plain open of a file inside; the kernel's checks of links in sticky
// directories apply to a link only where it ends a path.
FileDescriptor open_directory(int base, const std::string& path) {
  const std::string inside = path + "/.";
  return FileDescriptor(::openat(base, inside.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// An append-only directory keeps every name made in it. Asked of the file system, which
// alone knows, without opening the directory, which its own user may be refused (mode
// 0333); only a file system that does not answer so is asked through an opened directory,
// and a directory whose flags cannot be read is taken to let names go.
bool names_stay(int directory) {
  struct statx attributes {};
  if (::statx(directory, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, 0, &attributes) == 0 &&
      (attributes.stx_attributes_mask & STATX_ATTR_APPEND) != 0) {
    return (attributes.stx_attributes & STATX_ATTR_APPEND) != 0;
  }
  const FileDescriptor readable(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int flags = 0;
  return readable.get() >= 0 && ::ioctl(readable.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
}

bool same_file(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// What stands at the output name, opened by the system's own rules.
struct Target {
  OutputFacts facts;
  FileDescriptor file{-1};
  struct stat opened {};      // of `file`
  FileDescriptor holder{-1};  // the directory that holds it under `holderName`
  std::string holderName;
};

// A plain open without the truncation: O_CREAT brings in the checks of protected FIFOs and
// regular files, and creates a dangling link's target as a plain open does. A FIFO without
// a reader, and a file under a lease another program holds (Samba, an NFS server), are
// waited for, as a plain open waits.
FileDescriptor open_as_plain_open(int directory, const std::string& name) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC;
  int fd = ::openat(directory, name.c_str(), kFlags | O_NONBLOCK, 0666);
  if (fd < 0 && (errno == ENXIO || errno == EAGAIN)) fd = ::openat(directory, name.c_str(), kFlags, 0666);
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return FileDescriptor(fd);
}

// The directory holding the opened file, found from the name the system itself has for
// the descriptor and checked to hold that very file; none for a file without such a name,
// such as a deleted file reached through /proc.
void find_holder(Target& target, int directory, const std::string& name, bool nameIsLink) {
  if (nameIsLink) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", target.file.get());
    char path[PATH_MAX];
    const ssize_t length = ::readlink(link, path, sizeof path);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path || path[0] != '/') return;
    PathParts parts = split_path(std::string(path, static_cast<std::size_t>(length)));
    target.holder = open_directory(AT_FDCWD, parts.directory);
    target.holderName = std::move(parts.name);
  } else {
    target.holder = FileDescriptor(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
    target.holderName = name;
  }
  struct stat named {};
  target.facts.holderFound =
      target.holder.get() >= 0 &&
      ::fstatat(target.holder.get(), target.holderName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(named, target.opened);
  target.facts.namesStay = target.facts.holderFound && names_stay(target.holder.get());
}

// Empty when the output cannot be written: what stands at the name cannot be opened, or
// the name itself is unusable (too long, in a missing directory).
std::optional<Target> open_target(int directory, const std::string& name) {
  Target target;
  struct stat seen {};
  if (::fstatat(directory, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return std::nullopt;
    target.facts.namesStay = names_stay(directory);
    return target;
  }
  target.facts.nameTaken = true;
  const bool nameIsLink = S_ISLNK(seen.st_mode);
  struct stat followed {};
  const bool dangling = nameIsLink && ::fstatat(directory, name.c_str(), &followed, 0) != 0 && errno == ENOENT;
  target.file = open_as_plain_open(directory, name);
  if (target.file.get() < 0 || ::fstat(target.file.get(), &target.opened) != 0) return std::nullopt;
  target.facts.regular = S_ISREG(target.opened.st_mode);
  target.facts.links = target.opened.st_nlink;
  target.facts.createdByOpen = dangling;
  if (target.facts.regular) find_holder(target, directory, name, nameIsLink);
  return target;
}

// --- rewriting in place ---

// Whether overwriting the file's bytes needs new space for them: on a file system that
// copies on write (btrfs, unless the file is marked to be overwritten in place), or for a
// file that shares its blocks with another (a reflinked copy, a snapshot). There no
// reservation holds: the old blocks stay taken until the new ones are written, and a write
// can stop for want of room half-way.
bool has_shared_blocks(int fd) {
  constexpr std::uint32_t kExtentsAsked = 64;
  // The extents follow the header, as the kernel fills them in.
  alignas(fiemap) std::uint8_t buffer[sizeof(fiemap) + kExtentsAsked * sizeof(fiemap_extent)];
  auto* const map = reinterpret_cast<fiemap*>(buffer);
  const auto* const extents = reinterpret_cast<const fiemap_extent*>(buffer + sizeof(fiemap));
  std::uint64_t start = 0;
  for (;;) {
    std::memset(buffer, 0, sizeof buffer);
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_extent_count = kExtentsAsked;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return false;
    for (std::uint32_t index = 0; index < map->fm_mapped_extents; ++index) {
      const fiemap_extent& extent = extents[index];
      if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) return true;
      if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) return false;
      start = extent.fe_logical + extent.fe_length;
    }
  }
}

bool copies_on_write(int fd) {
  // Those that always do; linux/magic.h names only btrfs among them.
  constexpr long kZfsMagic = 0x2fc12fc1;
  constexpr long kBcachefsMagic = 0xca451a4e;
  struct statfs system {};
  if (::fstatfs(fd, &system) != 0) return has_shared_blocks(fd);
  if (system.f_type == kZfsMagic || system.f_type == kBcachefsMagic) return true;
  if (system.f_type == BTRFS_SUPER_MAGIC) {
    int flags = 0;
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_NOCOW_FL) == 0 || has_shared_blocks(fd);
  }
  return has_shared_blocks(fd);
}

bool reserved_or_unsupported(int fd, off_t from, off_t size) {
  return size <= 0 || ::fallocate(fd, FALLOC_FL_KEEP_SIZE, from, size) == 0 || errno == EOPNOTSUPP || errno == ENOSYS;
}

// The space is reserved before the first earlier byte is overwritten, so that a full disk or
// a file size limit still leaves the earlier bytes; the reservation keeps the file's size,
// so that a run stopped before its first write leaves it exactly as it was. Only the holes
// are asked for: xfs refuses a request over blocks the file holds already once the disk has
// less room free than the request's length. Where the file system cannot reserve space, the
// write goes ahead as a plain write would.
bool reserve_in_place(int fd, std::int64_t length) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<std::uint64_t>(length) > limit.rlim_cur) {
    errno = EFBIG;
    return false;
  }
  const auto end = static_cast<off_t>(length);
  for (off_t at = 0; at < end;) {
    off_t hole = ::lseek(fd, at, SEEK_HOLE);
    if (hole < 0) hole = at;  // past the end, or no holes to be told apart: all of it is asked for
    if (hole >= end) return true;
    off_t data = ::lseek(fd, hole, SEEK_DATA);
    if (data <= hole || data > end) data = end;
    if (!reserved_or_unsupported(fd, hole, data - hole)) return false;
    at = data;
  }
  return true;
}

// Room for the whole new file before it is written, where there may be none for two copies.
enum class Room { Taken, Lacking, Failed };

Room reserve_copy(int fd, std::int64_t length) {
  if (::fallocate(fd, 0, 0, static_cast<off_t>(length)) == 0 || errno == EOPNOTSUPP || errno == ENOSYS) {
    return Room::Taken;
  }
  return errno == ENOSPC || errno == EDQUOT ? Room::Lacking : Room::Failed;
}

// A new file's blocks taken in one request before its bytes arrive, so that the file system
// writes them into blocks it holds already instead of finding room page by page (on ext4 a
// 1 Hz input's 960 MB output is written in a fifth less time). For a file below
// kReservationPays the request costs more than it saves (on ext4, 16 KB took 40 µs with it
// and 26 µs without; 1 MiB 152 µs against 208). A file system in memory has no blocks to
// find: there the request would only clear pages that the writes fill anyway. Whatever the
// answer, the writes go on as a plain write's would, and the space goes with the file if it
// is never named.
// How it relates to the chunks: see dsp/split_policy.hpp.
constexpr std::int64_t kReservationPays = std::int64_t{1} << 18;

void reserve_new_file(int fd, std::int64_t length) {
  if (length < kReservationPays) return;
  struct statfs system {};
  if (::fstatfs(fd, &system) == 0 && system.f_type == TMPFS_MAGIC) return;
  static_cast<void>(::fallocate(fd, 0, 0, static_cast<off_t>(length)));
}

bool cut_flush_and_close(FileDescriptor& file, BackgroundFlush& flush, std::int64_t length) {
  bool ok = flush.finish() && ::ftruncate(file.get(), static_cast<off_t>(length)) == 0 && ::fdatasync(file.get()) == 0;
  return file.close() && ok;
}

// Gives a file that copies on write the blocks of `from` in one step, so that its own are
// let go only as the new ones take their place: the new bytes' space is the space `from`
// holds already. A longer file could not take a last block that is only partly the
// stream's, so `from` first grows to the file's length (by a hole), and the file is cut
// to the stream's length after.
bool clone_into(FileDescriptor& file, int from, std::int64_t length) {
  struct stat earlier {};
  bool ok = ::fstat(file.get(), &earlier) == 0 &&
            (earlier.st_size <= length || ::ftruncate(from, earlier.st_size) == 0) &&
            ::ioctl(file.get(), FICLONE, from) == 0 && ::ftruncate(file.get(), static_cast<off_t>(length)) == 0 &&
            ::fdatasync(file.get()) == 0;
  return file.close() && ok;
}

// Gives the target the bytes of `from`, through its own descriptor. From the first byte
// overwritten until the file holds the whole stream at its length, the ending signals wait,
// so that a signal leaves the earlier bytes or the new ones, never a mix.
bool copy_into(Target& target, OutputRoute route, int from, std::int64_t length) {
  if (route == OutputRoute::WriteThrough) {
    const bool copied = copy_pieces(from, target.file.get(), length, -1, nullptr);
    return target.file.close() && copied;
  }
  const EndingSignalsHeld held;
  if (copies_on_write(target.file.get())) return clone_into(target.file, from, length);
  if (!reserve_in_place(target.file.get(), length)) return false;
  BackgroundFlush flush(target.file.get());
  const bool copied = copy_pieces(from, target.file.get(), length, 0, &flush);
  return cut_flush_and_close(target.file, flush, length) && copied;
}

// Puts a written temporary in the target's place: renamed over it where the route allows
// that and the directory takes it, otherwise its bytes copied into the target.
bool place_over(Target& target, OutputRoute route, TemporaryFile& temporary, std::int64_t length) {
  if (route == OutputRoute::ReplaceWhole) {
    const Naming named = name_temporary(temporary, target.holder.get(), target.holderName, true);
    if (named == Naming::Named) return temporary.file.close();
    const Setback setback = named == Naming::LinkRefused ? Setback::LinkRefused : Setback::RenameRefused;
    if (fallback_for(route, setback, target.facts) != Fallback::RewriteInPlace) return false;
    route = OutputRoute::RewriteInPlace;
  }
  const bool copied = copy_into(target, route, temporary.file.get(), length);
  discard_temporary(temporary);
  return copied;
}

// Opens the output name as a plain open does, creating the file when nothing stands there;
// what it created counts as a file only just created (the policy writes it in place).
std::optional<Target> create_target(int directory, const std::string& name) {
  std::optional<Target> target = open_target(directory, name);
  if (!target || target->facts.nameTaken) return target;
  target->file = open_as_plain_open(directory, name);
  if (target->file.get() < 0 || ::fstat(target->file.get(), &target->opened) != 0) return std::nullopt;
  target->facts = {.nameTaken = true,
                   .regular = S_ISREG(target->opened.st_mode),
                   .links = target->opened.st_nlink,
                   .createdByOpen = true};
  return target;
}

}  // namespace

struct OutputFile {
  // The ending signals, held over a rewrite in place written while it is converted: taken
  // by the thread that opens the output, before the converting threads start, so that they
  // hold them too; let go last, once the file holds the whole stream at its length.
  std::optional<EndingSignalsHeld> held;
  OutputRoute route = OutputRoute::CreateNew;
  FileDescriptor directory{-1};  // of the output name
  std::string name;
  std::int64_t length = 0;
  Target target;
  // The new file of CreateNew and ReplaceWhole; of RewriteInPlace, where the stream waits
  // until it is converted.
  std::optional<TemporaryFile> temporary;
  std::unique_ptr<BackgroundFlush> flush;  // only bytes that take the place of earlier ones are flushed
  bool overwritesInput = false;            // rewritten in place, and the input itself
  std::once_flag reservation;              // of a rewrite in place, by the first write
  bool reserved = false;
  std::int64_t nextInOrder = 0;  // of WriteThrough: where the next chunk must start
  std::atomic<bool> written{false};
  std::atomic<bool> failed{false};

  int sink() const { return temporary ? temporary->file.get() : target.file.get(); }
};

void OutputFileRelease::operator()(OutputFile* output) const noexcept {
  if (output->temporary) discard_temporary(*output->temporary);
  // Space reserved for a rewrite that never began is given back.
  if (output->route == OutputRoute::RewriteInPlace && !output->written.load() && output->target.file.get() >= 0) {
    ::ftruncate(output->target.file.get(), output->target.opened.st_size);
  }
  delete output;
}

namespace {

// A thread the conversion started leaves the ending signals to the thread that started
// the run, which alone makes and removes names and holds the signals while it does; the
// converting threads are started inside the conversion, so each does this at its first chunk.
void leave_ending_signals_to_the_first_thread() {
  thread_local bool left = false;
  if (left) return;
  left = true;
  if (::gettid() == ::getpid()) return;
  const sigset_t set = ending_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void drop_temporary(OutputFile& output) {
  if (output.temporary) discard_temporary(*output.temporary);
  output.temporary.reset();
}

// The new file of a replacement, with the earlier one's attributes and room for all of it.
std::optional<Setback> prepare_replacement(OutputFile& output) {
  output.temporary = create_temporary(output.target.holder.get(), output.target.holderName, 0600, TemporaryKind::Any);
  if (!output.temporary) return Setback::NoTemporary;
  if (!give_attributes_of(output.target.file.get(), output.temporary->file.get())) return Setback::AttributesRefused;
  switch (reserve_copy(output.temporary->file.get(), output.length)) {
    case Room::Taken:
      break;
    case Room::Lacking:
      return Setback::NoRoomForCopy;
    case Room::Failed:
      return Setback::NoRoom;
  }
  output.flush = std::make_unique<BackgroundFlush>(output.temporary->file.get());
  return std::nullopt;
}

// The new file where a rewrite in place waits until it is converted: the input itself is
// still read meanwhile, and a file that copies on write takes the new file's blocks, which
// hold the stream's space from the start.
std::optional<Setback> stage_rewrite(OutputFile& output) {
  const Target& target = output.target;
  const bool holder = target.facts.holderFound;
  output.temporary =
      create_temporary(holder ? target.holder.get() : output.directory.get(), holder ? target.holderName : output.name,
                       0600, !holder || target.facts.namesStay ? TemporaryKind::NamelessOnly : TemporaryKind::Any);
  if (!output.temporary) return Setback::NoTemporary;
  switch (reserve_copy(output.temporary->file.get(), output.length)) {
    case Room::Taken:
      // Written back as it comes, so that the pages it fills can be given up again within a
      // memory limit.
      output.flush = std::make_unique<BackgroundFlush>(output.temporary->file.get());
      return std::nullopt;
    case Room::Lacking:
      return Setback::NoRoomForCopy;
    case Room::Failed:
      return Setback::NoRoom;
  }
  return Setback::NoRoom;
}

// Makes ready whatever the route needs before the first byte; a setback turns the route into
// its fallback, until one is ready or the policy gives up.
bool prepare_output(OutputFile& output, const FileIdentity& input) {
  std::optional<Target> target = open_target(output.directory.get(), output.name);
  if (!target) return false;
  output.target = std::move(*target);
  output.route = choose_route(output.target.facts);
  for (;;) {
    std::optional<Setback> setback;
    switch (output.route) {
      case OutputRoute::CreateNew:
        // Mode 0666, so that the umask or the directory's default ACL apply as to any new file.
        output.temporary =
            create_temporary(output.directory.get(), output.name, 0666,
                             output.target.facts.namesStay ? TemporaryKind::NamelessOnly : TemporaryKind::Any);
        if (output.temporary) {
          reserve_new_file(output.temporary->file.get(), output.length);
          return true;
        }
        setback = Setback::NoTemporary;
        break;
      case OutputRoute::ReplaceWhole:
        setback = prepare_replacement(output);
        if (!setback) return true;
        drop_temporary(output);
        break;
      case OutputRoute::RewriteInPlace: {
        const struct stat& opened = output.target.opened;
        output.overwritesInput = static_cast<std::uint64_t>(opened.st_dev) == input.device &&
                                 static_cast<std::uint64_t>(opened.st_ino) == input.file;
        // An empty file has no earlier bytes that a rewrite stopped half-way could mix in.
        const bool copiesOnWrite = opened.st_size > 0 && copies_on_write(output.target.file.get());
        if (!output.overwritesInput && !copiesOnWrite) {
          output.held.emplace();
          output.flush = std::make_unique<BackgroundFlush>(output.target.file.get());
          return true;
        }
        setback = stage_rewrite(output);
        if (!setback) return true;
        drop_temporary(output);
        // The input itself, without room for the stream beside it: the stream is held in
        // memory until it is converted. A file that copies on write is never overwritten
        // without its new blocks in hand.
        if (!copiesOnWrite) {
          output.flush = std::make_unique<BackgroundFlush>(output.target.file.get());
          return true;
        }
        break;
      }
      case OutputRoute::WriteThrough:
        return true;
    }
    switch (fallback_for(output.route, *setback, output.target.facts)) {
      case Fallback::RewriteInPlace:
        if (output.target.facts.nameTaken) {
          output.route = OutputRoute::RewriteInPlace;
          break;
        }
        target = create_target(output.directory.get(), output.name);
        if (!target) return false;
        output.target = std::move(*target);
        output.route = choose_route(output.target.facts);
        break;
      case Fallback::NamedTemporary:
      case Fallback::ChooseAgain:
      case Fallback::GiveUp:
        return false;
    }
  }
}

// Something took the output name while the new file was written: it is treated as if it
// had stood there from the start, with the new bytes already in hand.
bool adopt_new_target(OutputFile& output) {
  TemporaryFile& written = *output.temporary;
  std::optional<Target> target = open_target(output.directory.get(), output.name);
  if (!target || !target->facts.nameTaken) return false;
  OutputRoute route = choose_route(target->facts);
  if (route == OutputRoute::ReplaceWhole &&
      !(give_attributes_of(target->file.get(), written.file.get()) && ::fdatasync(written.file.get()) == 0)) {
    if (fallback_for(route, Setback::AttributesRefused, target->facts) != Fallback::RewriteInPlace) return false;
    route = OutputRoute::RewriteInPlace;
  }
  return place_over(*target, route, written, output.length);
}

// The bytes of a file without a name, moved into a named one where no link can name it.
bool move_to_named_temporary(OutputFile& output) {
  std::optional<TemporaryFile> named =
      create_temporary(output.directory.get(), output.name, 0666, TemporaryKind::NamedOnly);
  if (!named || !copy_pieces(output.temporary->file.get(), named->file.get(), output.length, 0, nullptr)) {
    if (named) discard_temporary(*named);
    return false;
  }
  output.temporary = std::move(named);
  return true;
}

// A new output whose close reports an error (a write-back failure, on a network file
// system) may not hold its bytes: its name goes again, as long as it names that file.
bool close_new_output(OutputFile& output) {
  struct stat written {};
  const bool known = ::fstat(output.temporary->file.get(), &written) == 0;
  if (output.temporary->file.close()) return true;
  struct stat named {};
  if (known && ::fstatat(output.directory.get(), output.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(named, written)) {
    ::unlinkat(output.directory.get(), output.name.c_str(), 0);
  }
  return false;
}

bool name_new_output(OutputFile& output) {
  for (;;) {
    const Naming named = name_temporary(*output.temporary, output.directory.get(), output.name, false);
    if (named == Naming::Named) return close_new_output(output);
    if (named == Naming::Refused) return false;
    const Setback setback = named == Naming::NameTaken ? Setback::NameTaken : Setback::LinkRefused;
    switch (fallback_for(OutputRoute::CreateNew, setback, output.target.facts)) {
      case Fallback::ChooseAgain:
        return adopt_new_target(output);
      case Fallback::NamedTemporary:
        if (!move_to_named_temporary(output)) return false;
        break;
      case Fallback::RewriteInPlace: {
        std::optional<Target> created = create_target(output.directory.get(), output.name);
        if (!created) return false;
        return place_over(*created, choose_route(created->facts), *output.temporary, output.length);
      }
      case Fallback::GiveUp:
        return false;
    }
  }
}

bool name_output(OutputFile& output) {
  switch (output.route) {
    case OutputRoute::CreateNew:
      return name_new_output(output);
    case OutputRoute::ReplaceWhole:
      if (!output.flush->finish() || ::fdatasync(output.temporary->file.get()) != 0) return false;
      return place_over(output.target, output.route, *output.temporary, output.length);
    case OutputRoute::RewriteInPlace: {
      if (output.temporary) {
        const bool placed = output.flush->finish() &&
                            copy_into(output.target, output.route, output.temporary->file.get(), output.length);
        discard_temporary(*output.temporary);
        return placed;
      }
      const bool written = cut_flush_and_close(output.target.file, *output.flush, output.length);
      output.held.reset();
      return written;
    }
    case OutputRoute::WriteThrough:
      return output.target.file.close();
  }
  return false;
}

}  // namespace

OpenOutput open_output(const std::string& outputName, std::int64_t length, const FileIdentity& input) {
  const PathParts parts = split_path(outputName);
  OpenOutput output(new OutputFile);
  output->directory = open_directory(AT_FDCWD, parts.directory);
  output->name = parts.name;
  output->length = length;
  if (output->directory.get() < 0 || !prepare_output(*output, input)) return nullptr;
  return output;
}

OutputOrder output_order(const OutputFile& output) {
  if (output.route == OutputRoute::WriteThrough) return OutputOrder::InOrder;
  return output.overwritesInput && !output.temporary ? OutputOrder::AllAtOnce : OutputOrder::AnyOrder;
}

bool write_output_at(OutputFile& output, std::int64_t offset, ByteView bytes) {
  leave_ending_signals_to_the_first_thread();
  if (output.route == OutputRoute::WriteThrough) {
    // A FIFO or a device takes the bytes where the last ones ended, whatever the offset.
    if (offset != output.nextInOrder) {
      errno = ESPIPE;
      output.failed.store(true);
      return false;
    }
    output.nextInOrder += static_cast<std::int64_t>(bytes.size());
  }
  if (output.route == OutputRoute::RewriteInPlace && !output.temporary) {
    // The input itself takes its whole stream in this one write, on the thread that opened it.
    if (output.overwritesInput && !output.held) output.held.emplace();
    std::call_once(output.reservation,
                   [&output] { output.reserved = reserve_in_place(output.target.file.get(), output.length); });
    if (!output.reserved) {
      output.failed.store(true);
      return false;
    }
  }
  output.written.store(true);
  const bool ok =
      write_pieces(output.sink(), bytes, output.route == OutputRoute::WriteThrough ? -1 : offset, output.flush.get());
  if (!ok) output.failed.store(true);
  return ok;
}

bool finish_output(OpenOutput output) {
  if (output->failed.load()) return false;
  return name_output(*output);
}

}  // namespace dravel
