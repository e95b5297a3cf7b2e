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
  // Those that always do; linux/magic.h names only btrfs among them. The type is compared
  // as the 32 bits it is, whatever the width of f_type.
  constexpr std::uint32_t kZfsMagic = 0x2fc12fc1;
  constexpr std::uint32_t kBcachefsMagic = 0xca451a4e;
  struct statfs system {};
  if (::fstatfs(fd, &system) != 0) return has_shared_blocks(fd);
  const auto type = static_cast<std::uint32_t>(system.f_type);
  if (type == kZfsMagic || type == kBcachefsMagic) return true;
  if (type == static_cast<std::uint32_t>(BTRFS_SUPER_MAGIC)) {
    int flags = 0;
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_NOCOW_FL) == 0 || has_shared_blocks(fd);
  }
  return has_shared_blocks(fd);
}

// The space is reserved before the first earlier byte is overwritten, so that a full disk or
// a file size limit still leaves the earlier bytes; the reservation keeps the file's size,
// so that a run stopped before its first write leaves it exactly as it was. Only the holes
// are asked for: xfs refuses a request over blocks the file holds already once the disk has
// less room free than the request's length. False with errno set by the refusal.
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
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, hole, data - hole) != 0) return false;
    at = data;
  }
  return true;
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
  FileIdentity input;
  Target target;
  // The new file of CreateNew and ReplaceWhole; of RewriteInPlace, where the stream waits
  // until it is converted.
  std::optional<TemporaryFile> temporary;
  // Flushes the bytes that take the place of earlier ones as they come, and those a stream
  // waits in; a new output has nothing to lose and is not flushed.
  std::unique_ptr<BackgroundFlush> flush;
  // The ways the steps take, as the fallbacks chose them.
  TemporaryKind temporaryKind = TemporaryKind::Nameless;
  NamingWays naming;
  bool reserve = true;           // space is asked for before the bytes are written
  bool streamInMemory = false;   // the input rewritten in place waits in memory
  bool attributesGiven = false;  // the temporary has the target's attributes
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

// --- the steps of each route; each reports what it met and decides nothing ---

// What a step met; none once it is done.
using Step = std::optional<Met>;

Met met(Setback setback) { return {setback, errno}; }

Met met(Naming named) {
  switch (named) {
    case Naming::NameTaken:
      return {Setback::NameTaken, EEXIST};
    case Naming::DescriptorLinkRefused:
      return met(Setback::DescriptorLinkRefused);
    case Naming::LinkRefused:
      return met(Setback::LinkRefused);
    case Naming::NoReplaceRefused:
      return met(Setback::NoReplaceRefused);
    case Naming::Named:
    case Naming::Refused:
      break;
  }
  return met(Setback::RenameRefused);
}

void drop_temporary(OutputFile& output) {
  if (output.temporary) discard_temporary(*output.temporary);
  output.temporary.reset();
  output.flush.reset();
  output.attributesGiven = false;
}

Step make_temporary(OutputFile& output, int directory, const std::string& name, mode_t mode) {
  output.temporary = create_temporary(directory, name, mode, output.temporaryKind);
  if (output.temporary) return std::nullopt;
  return met(output.temporaryKind == TemporaryKind::Nameless ? Setback::NoNamelessFile : Setback::NoNamedFile);
}

// Room for the whole new file before it is written, where there may be none for two copies;
// written back as it comes, so that the pages it fills can be given up again within a
// memory limit.
Step take_room_for_copy(OutputFile& output) {
  if (output.reserve && ::fallocate(output.temporary->file.get(), 0, 0, static_cast<off_t>(output.length)) != 0) {
    return met(Setback::RoomForCopyRefused);
  }
  output.flush = std::make_unique<BackgroundFlush>(output.temporary->file.get());
  return std::nullopt;
}

// The new file of a replacement, with the earlier one's attributes and room for all of it.
Step prepare_replacement(OutputFile& output) {
  if (Step made = make_temporary(output, output.target.holder.get(), output.target.holderName, 0600)) return made;
  if (!give_attributes_of(output.target.file.get(), output.temporary->file.get())) {
    return met(Setback::AttributesRefused);
  }
  output.attributesGiven = true;
  return take_room_for_copy(output);
}

// A rewrite in place of the input itself (which is still read meanwhile) or of a file that
// copies on write (whose own blocks cannot be reserved) waits in a new file beside it, which
// holds the stream's space from the start; any other is written straight into the file,
// its space reserved and the ending signals held from now on.
Step prepare_rewrite(OutputFile& output) {
  Target& target = output.target;
  target.facts.overwritesInput = static_cast<std::uint64_t>(target.opened.st_dev) == output.input.device &&
                                 static_cast<std::uint64_t>(target.opened.st_ino) == output.input.file;
  // An empty file has no earlier bytes that a rewrite stopped half-way could mix in.
  target.facts.copiesOnWrite = target.opened.st_size > 0 && copies_on_write(target.file.get());
  if ((target.facts.overwritesInput || target.facts.copiesOnWrite) && !output.streamInMemory) {
    const bool holder = target.facts.holderFound;
    if (Step made = make_temporary(output, holder ? target.holder.get() : output.directory.get(),
                                   holder ? target.holderName : output.name, 0600)) {
      return made;
    }
    return take_room_for_copy(output);
  }
  if (!target.facts.overwritesInput && !output.held) output.held.emplace();
  if (output.reserve && !reserve_in_place(target.file.get(), output.length)) return met(Setback::RoomInPlaceRefused);
  output.flush = std::make_unique<BackgroundFlush>(target.file.get());
  return std::nullopt;
}

// Makes ready whatever the route needs before the first byte.
Step prepare_step(OutputFile& output) {
  switch (output.route) {
    case OutputRoute::CreateNew:
      // Mode 0666, so that the umask or the directory's default ACL apply as to any new file.
      if (Step made = make_temporary(output, output.directory.get(), output.name, 0666)) return made;
      reserve_new_file(output.temporary->file.get(), output.length);
      return std::nullopt;
    case OutputRoute::ReplaceWhole:
      return prepare_replacement(output);
    case OutputRoute::RewriteInPlace:
      return prepare_rewrite(output);
    case OutputRoute::WriteThrough:
      return std::nullopt;
  }
  return met(Setback::Failed);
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

Step done_if(bool done) { return done ? std::nullopt : Step(met(Setback::Failed)); }

// Gives the target the bytes the temporary holds, through its own descriptor. From the first
// byte overwritten until the file holds the whole stream at its length, the ending signals
// wait, so that a signal leaves the earlier bytes or the new ones, never a mix.
Step place_into(OutputFile& output) {
  if (output.flush && !output.flush->finish()) return met(Setback::Failed);
  FileDescriptor& file = output.target.file;
  const int from = output.temporary->file.get();
  const EndingSignalsHeld held;
  if (copies_on_write(file.get())) return done_if(clone_into(file, from, output.length));
  if (output.reserve && !reserve_in_place(file.get(), output.length)) return met(Setback::RoomInPlaceRefused);
  BackgroundFlush flush(file.get());
  const bool copied = copy_pieces(from, file.get(), output.length, 0, &flush);
  return done_if(cut_flush_and_close(file, flush, output.length) && copied);
}

// Puts the complete stream at the output name.
Step place_step(OutputFile& output) {
  TemporaryFile* const temporary = output.temporary ? &*output.temporary : nullptr;
  switch (output.route) {
    case OutputRoute::CreateNew: {
      const Naming named = name_temporary(*temporary, output.directory.get(), output.name, false, output.naming);
      if (named == Naming::Named) return done_if(close_new_output(output));
      return met(named);
    }
    case OutputRoute::ReplaceWhole: {
      if (!output.attributesGiven && !give_attributes_of(output.target.file.get(), temporary->file.get())) {
        return met(Setback::AttributesRefused);
      }
      output.attributesGiven = true;
      if ((output.flush && !output.flush->finish()) || ::fdatasync(temporary->file.get()) != 0) {
        return met(Setback::Failed);
      }
      const Naming named =
          name_temporary(*temporary, output.target.holder.get(), output.target.holderName, true, output.naming);
      if (named == Naming::Named) return done_if(temporary->file.close());
      return met(named);
    }
    case OutputRoute::RewriteInPlace: {
      if (temporary != nullptr) {
        const Step placed = place_into(output);
        if (!placed) discard_temporary(*temporary);
        return placed;
      }
      const bool written = cut_flush_and_close(output.target.file, *output.flush, output.length);
      output.held.reset();
      return done_if(written);
    }
    case OutputRoute::WriteThrough: {
      const bool copied = temporary == nullptr ||
                          copy_pieces(temporary->file.get(), output.target.file.get(), output.length, -1, nullptr);
      return done_if(output.target.file.close() && copied);
    }
  }
  return met(Setback::Failed);
}

// The bytes of a file without a name, moved into a named one where no link can name it.
bool move_to_named_temporary(OutputFile& output) {
  std::optional<TemporaryFile> named =
      create_temporary(output.directory.get(), output.name, 0666, TemporaryKind::Named);
  if (!named || !copy_pieces(output.temporary->file.get(), named->file.get(), output.length, 0, nullptr)) {
    if (named) discard_temporary(*named);
    return false;
  }
  output.temporary = std::move(named);
  return true;
}

// --- the one executor ---

enum class Phase {
  Prepare,  // before the first byte: a temporary made so far holds nothing yet
  Place,    // the stream is complete, in the temporary or in the file itself
};

void take_route(OutputFile& output, OutputRoute route) {
  output.route = route;
  output.temporaryKind = TemporaryKind::Nameless;
}

// Carries out a fallback; false where it gives up.
bool fall_back(OutputFile& output, Fallback fallback, Phase phase) {
  switch (fallback) {
    case Fallback::RewriteInPlace:
      if (phase == Phase::Prepare) drop_temporary(output);
      if (!output.target.facts.nameTaken) {
        std::optional<Target> created = create_target(output.directory.get(), output.name);
        if (!created) return false;
        output.target = std::move(*created);
        take_route(output, choose_route(output.target.facts));
      } else {
        take_route(output, OutputRoute::RewriteInPlace);
      }
      return true;
    case Fallback::NamedTemporary:
      if (phase == Phase::Place) return move_to_named_temporary(output);
      drop_temporary(output);
      output.temporaryKind = TemporaryKind::Named;
      return true;
    case Fallback::ChooseAgain: {
      std::optional<Target> target = open_target(output.directory.get(), output.name);
      if (!target || !target->facts.nameTaken) return false;
      output.target = std::move(*target);
      output.attributesGiven = false;
      take_route(output, choose_route(output.target.facts));
      return true;
    }
    case Fallback::LinkThroughProc:
      output.naming.throughProc = true;
      return true;
    case Fallback::LinkThenUnlink:
      output.naming.linkThenUnlink = true;
      return true;
    case Fallback::WriteUnreserved:
      if (phase == Phase::Prepare) drop_temporary(output);
      output.reserve = false;
      return true;
    case Fallback::StreamInMemory:
      drop_temporary(output);
      output.streamInMemory = true;
      return true;
    case Fallback::GiveUp:
      return false;
  }
  return false;
}

// Performs the route's step for the phase, and the fallback for whatever it meets, until a
// step is done or the table gives up. Every fallback leaves a way the steps cannot take
// again, so a handful of steps always ends it.
bool follow_route(OutputFile& output, Phase phase) {
  constexpr int kMostSteps = 16;
  for (int steps = 0; steps < kMostSteps; ++steps) {
    const Step step = phase == Phase::Prepare ? prepare_step(output) : place_step(output);
    if (!step) return true;
    if (!fall_back(output, fallback_for(output.route, *step, output.target.facts), phase)) return false;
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
  output->input = input;
  if (output->directory.get() < 0) return nullptr;
  std::optional<Target> target = open_target(output->directory.get(), output->name);
  if (!target) return nullptr;
  output->target = std::move(*target);
  take_route(*output, choose_route(output->target.facts));
  if (!follow_route(*output, Phase::Prepare)) return nullptr;
  return output;
}

OutputOrder output_order(const OutputFile& output) {
  if (output.route == OutputRoute::WriteThrough) return OutputOrder::InOrder;
  const bool inMemory =
      output.route == OutputRoute::RewriteInPlace && output.target.facts.overwritesInput && !output.temporary;
  return inMemory ? OutputOrder::AllAtOnce : OutputOrder::AnyOrder;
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
  // The input itself takes its whole stream in this one write, on the thread that opened it.
  if (output_order(output) == OutputOrder::AllAtOnce && !output.held) output.held.emplace();
  output.written.store(true);
  const bool ok =
      write_pieces(output.sink(), bytes, output.route == OutputRoute::WriteThrough ? -1 : offset, output.flush.get());
  if (!ok) output.failed.store(true);
  return ok;
}

bool finish_output(OpenOutput output) {
  if (output->failed.load()) return false;
  return follow_route(*output, Phase::Place);
}

}  // namespace dravel
