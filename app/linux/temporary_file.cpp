/*
 * Makes a new file in a given directory, with or without a name, and later gives it its final name
 * or removes it. The name field steers what follows creation: while it is empty the descriptor has
 * to be linked, otherwise the existing name is moved. Hidden names are made, dropped and recorded
 * for removal under EndingSignalsHeld, so that an ending signal cannot fall between a name and its
 * record. A refusal is only reported; no other way is tried here.
 */
#include "app/linux/temporary_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "app/linux/ending_signals.hpp"

namespace dravel {

namespace {

// A squatted name only costs another attempt: with 64 random bits, a hundred in a row
// are never all taken by chance.
constexpr int kNameAttempts = 100;

std::uint64_t random_bits() {
  std::uint64_t bits = 0;
  // GRND_NONBLOCK makes an unready generator fail at once instead of stalling the run.
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) return bits;
  // Without the system's generator, still no name another user can tell in advance
  // from the process number alone.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Two calls that read the same time still differ: the multiplier is odd, so different counts
  // give different products.
  static std::uint64_t counter = 0;
  return (static_cast<std::uint64_t>(now.tv_nsec) << 20) ^ static_cast<std::uint64_t>(now.tv_sec) ^
         (static_cast<std::uint64_t>(::getpid()) << 40) ^ ++counter * 0x9E3779B97F4A7C15u;
}

// ".NAME.RANDOM.tmp" with only the start of the output's name, so that it stays short.
std::string temporary_name(const std::string& outputName) {
  constexpr std::size_t kNameKept = 64;
  // Sixteen hex digits and the terminator; the whole name takes at most 1 + 64 + 1 + 16 + 4 = 86
  // bytes.
  char random[17];
  std::snprintf(random, sizeof random, "%016llx", static_cast<unsigned long long>(random_bits()));
  std::string temporary = ".";
  temporary.append(outputName, 0, kNameKept).append(".").append(random).append(".tmp");
  return temporary;
}

Naming link_anonymous(int fd, int directory, const char* name, bool throughProc) {
  if (!throughProc) {
    if (::linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0) return Naming::Named;
    return errno == EEXIST ? Naming::NameTaken : Naming::DescriptorLinkRefused;
  }
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // The entry is a symbolic link, so without AT_SYMLINK_FOLLOW the call would try to link that
  // entry instead of the file behind it.
  if (::linkat(AT_FDCWD, link, directory, name, AT_SYMLINK_FOLLOW) == 0) return Naming::Named;
  return errno == EEXIST ? Naming::NameTaken : Naming::LinkRefused;
}

std::optional<TemporaryFile> create_named(int directory, const std::string& outputName, mode_t mode) {
  const EndingSignalsHeld held;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = temporary_name(outputName);
    FileDescriptor file(
        ::openat(directory, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
    if (file.get() >= 0) {
      set_file_to_remove(directory, name.c_str());
      return TemporaryFile{std::move(file), directory, std::move(name)};
    }
    // Only a taken name is worth another draw; other errors end the loop at once.
    if (errno != EEXIST) break;
  }
  return std::nullopt;
}

// Names a nameless file over `name`: linked under a temporary name first, since a link
// cannot replace; the signals wait, so that name never outlives the run by a signal.
Naming link_over(TemporaryFile& temporary, int directory, const std::string& name, bool throughProc) {
  const EndingSignalsHeld held;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string step = temporary_name(name);
    const Naming linked = link_anonymous(temporary.file.get(), directory, step.c_str(), throughProc);
    if (linked == Naming::NameTaken) continue;
    if (linked != Naming::Named) return linked;
    set_file_to_remove(directory, step.c_str());
    const bool renamed = ::renameat(directory, step.c_str(), directory, name.c_str()) == 0;
    // Kept because the clean-up calls below may overwrite errno, which tells the caller why the
    // rename failed.
    const int error = errno;
    if (!renamed) ::unlinkat(directory, step.c_str(), 0);
    set_file_to_remove(-1, nullptr);
    errno = error;
    return renamed ? Naming::Named : Naming::Refused;
  }
  return Naming::Refused;
}

// On a refusal the temporary keeps its name and its record, so the caller can try another way or
// discard it. With `replace`, `linkThenUnlink` has no effect.
Naming rename_named(TemporaryFile& temporary, int directory, const std::string& name, bool replace,
                    bool linkThenUnlink) {
  const EndingSignalsHeld held;
  const char* const from = temporary.name.c_str();
  if (replace) {
    if (::renameat(temporary.directory, from, directory, name.c_str()) != 0) return Naming::Refused;
  } else if (!linkThenUnlink) {
    if (::renameat2(temporary.directory, from, directory, name.c_str(), RENAME_NOREPLACE) != 0) {
      return errno == EEXIST ? Naming::NameTaken : Naming::NoReplaceRefused;
    }
  } else {
    if (::linkat(temporary.directory, from, directory, name.c_str(), 0) != 0) {
      return errno == EEXIST ? Naming::NameTaken : Naming::Refused;
    }
    ::unlinkat(temporary.directory, from, 0);
  }
  set_file_to_remove(-1, nullptr);
  temporary.name.clear();
  return Naming::Named;
}

}  // namespace

std::optional<TemporaryFile> create_temporary(int directory, const std::string& outputName, mode_t mode,
                                              TemporaryKind kind) {
  if (kind == TemporaryKind::Named) return create_named(directory, outputName, mode);
  // O_EXCL is left out on purpose: together with O_TMPFILE it would forbid linking the file later.
  FileDescriptor file(::openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (file.get() < 0) return std::nullopt;
  return TemporaryFile{std::move(file), directory, {}};
}

Naming name_temporary(TemporaryFile& temporary, int directory, const std::string& name, bool replace, NamingWays ways) {
  if (!temporary.name.empty()) return rename_named(temporary, directory, name, replace, ways.linkThenUnlink);
  if (replace) return link_over(temporary, directory, name, ways.throughProc);
  return link_anonymous(temporary.file.get(), directory, name.c_str(), ways.throughProc);
}

void discard_temporary(TemporaryFile& temporary) {
  // Also the case after a successful rename, which clears the name, so discarding then cannot
  // touch the finished output.
  if (temporary.name.empty()) return;
  const EndingSignalsHeld held;
  ::unlinkat(temporary.directory, temporary.name.c_str(), 0);
  set_file_to_remove(-1, nullptr);
  temporary.name.clear();
}

}  // namespace dravel
