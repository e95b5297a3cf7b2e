#include "app/windows/output_file.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/platform.hpp"
#include "app/windows/file_identity.hpp"
#include "app/windows/handle_writes.hpp"
#include "app/windows/output_path.hpp"
#include "app/windows/output_route.hpp"
#include "app/windows/system_path.hpp"
#include "app/windows/unique_handle.hpp"

// After <windows.h>, which it needs.
#include <winioctl.h>

// Which way the bytes take to the output name (output_route.hpp holds the policy and its
// fallbacks):
//  - nothing there yet: a new hidden temporary file beside it, marked for deletion from
//    the moment it exists so that the system removes it however the run ends, its whole
//    space taken, written while the stream is converted, given the attributes of a plain
//    create, then linked under the name (renamed where the file system has no links), so
//    that the name only ever shows the whole output;
//  - an earlier output: the same temporary, flushed, given the earlier output's kept
//    attributes and renamed over it through its own handle, with POSIX semantics where the
//    system has them, so that a program holding the earlier output open with deletion
//    shared does not stand in the way;
//  - an earlier output that cannot be replaced but could be written (another program holds
//    it open sharing writing, or there is no room for a second copy): rewritten in place,
//    as a plain open would, once the space beyond its earlier bytes is really reserved.
// Symbolic links at the name are followed to the file they name. Where the file system
// refuses the deletion mark, the temporary is removed on failure and by the console's
// Ctrl-C, Ctrl-Break and close events instead.
namespace dravel {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Windows 10's rename by handle that replaces a file others hold open with deletion
// shared; the headers at hand predate it.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

// As many symbolic links as the system itself follows in one path.
constexpr int kMaxLinks = 63;

// --- removal of an unmarked temporary when the console stops the run ---

// A temporary file the system could not mark for deletion, while it exists under its own
// name. The console's events run the handler on a thread of their own; the lock makes its
// removal and the final rename exclude each other.
struct PendingTemporary {
  std::mutex lock;
  std::wstring path;      // empty when there is none
  bool stopping = false;  // the console is ending the run: nothing more is begun
};
PendingTemporary gPending;

BOOL WINAPI remove_pending_temporary(DWORD /*event*/) {
  const std::lock_guard guard(gPending.lock);
  if (!gPending.path.empty()) ::DeleteFileW(gPending.path.c_str());
  gPending.path.clear();
  gPending.stopping = true;
  return FALSE;  // the system's own handler then ends the process
}

bool run_is_stopping() {
  const std::lock_guard guard(gPending.lock);
  return gPending.stopping;
}

// --- where the output goes ---

// A handle that reads nothing but attributes, on what is at `path` or, with
// FILE_FLAG_OPEN_REPARSE_POINT, on a link itself.
UniqueHandle open_for_attributes(const std::wstring& path, DWORD flags) {
  return UniqueHandle(::CreateFileW(long_form(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
}

// The system's own name for an open file, through any link it followed on the way.
std::optional<std::wstring> final_path_of(HANDLE file) {
  const DWORD needed = ::GetFinalPathNameByHandleW(file, nullptr, 0, FILE_NAME_NORMALIZED);
  if (needed == 0) return std::nullopt;
  std::wstring finalPath(needed, L'\0');
  const DWORD length = ::GetFinalPathNameByHandleW(file, finalPath.data(), needed, FILE_NAME_NORMALIZED);
  if (length == 0 || length >= needed) return std::nullopt;
  finalPath.resize(length);
  return finalPath;
}

std::optional<SymbolicLink> symbolic_link_of(HANDLE link) {
  std::vector<std::uint8_t> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (::DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(), static_cast<DWORD>(data.size()), &got,
                        nullptr) == 0) {
    return std::nullopt;
  }
  data.resize(got);
  return parse_symbolic_link(data);
}

// The file the bytes end up in: never a symbolic link, since links are followed as a plain
// open follows them, including a link whose target does not exist yet.
struct Destination {
  std::wstring path;
  std::optional<DWORD> attributes;  // empty when there is nothing at the path yet
};

// Empty when what is at the name cannot be made out or followed safely: a link of a kind
// this program does not follow, a loop, a name the system refuses to say anything about.
std::optional<Destination> find_destination(std::wstring path) {
  for (int links = 0; links <= kMaxLinks; ++links) {
    const DWORD attributes = ::GetFileAttributesW(long_form(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      if (::GetLastError() != ERROR_FILE_NOT_FOUND) return std::nullopt;
      return Destination{std::move(path), std::nullopt};
    }
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    const UniqueHandle file = open_for_attributes(path, 0);
    if (file.valid()) {
      auto target = final_path_of(file.get());
      // A link is never replaced by a file, so one whose target has no name stays alone.
      if (!target) return link ? std::nullopt : std::optional(Destination{std::move(path), attributes});
      const DWORD targetAttributes = link ? ::GetFileAttributesW(target->c_str()) : attributes;
      if (targetAttributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
      return Destination{std::move(*target), targetAttributes};
    }
    if (!link) return Destination{std::move(path), attributes};
    // Only a link whose target does not exist yet is followed here; where the system
    // refuses to follow one (a policy on links between machines, say), that stands.
    if (::GetLastError() != ERROR_FILE_NOT_FOUND) return std::nullopt;
    const UniqueHandle linkItself = open_for_attributes(path, FILE_FLAG_OPEN_REPARSE_POINT);
    const auto symbolicLink = linkItself.valid() ? symbolic_link_of(linkItself.get()) : std::nullopt;
    if (!symbolicLink) return std::nullopt;
    auto next = symbolic_link_destination(path, *symbolicLink);
    if (!next) return std::nullopt;
    path = std::move(*next);
  }
  return std::nullopt;
}

// --- the temporary file ---

struct TemporaryFile {
  std::wstring path;
  UniqueHandle file;
  bool marked = false;  // the system deletes it when its last handle closes
};

bool set_deletion_mark(HANDLE file, bool deleted) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = deleted ? TRUE : FALSE;
  return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// A new hidden file beside `destination`, marked for deletion at once; registered for the
// console's events instead where the file system refuses the mark.
std::optional<TemporaryFile> create_temporary_beside(const std::wstring& destination) {
  // Only the start of the name, so that the temporary name stays within the limit of a
  // file name for any output name that fits it.
  constexpr std::size_t kNameKept = 64;
  std::wstring kept = file_name_of(destination).substr(0, kNameKept);
  if (!kept.empty() && kept.back() >= 0xD800 && kept.back() < 0xDC00) kept.pop_back();
  const std::wstring prefix =
      directory_of(destination) + L"\\." + kept + L"." + std::to_wstring(::GetCurrentProcessId()) + L".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring path = long_form(prefix + std::to_wstring(attempt) + L".tmp");
    const std::lock_guard guard(gPending.lock);
    // Reading, for a copy into an earlier output that cannot be replaced; deletion access
    // for the mark and the rename. Everything shared, as a plain open shares, because once
    // it has the output name another run may find it still open here: that run must be able
    // to replace it, or write it where the system cannot replace an open file; and the
    // console's handler must be able to remove an unmarked file.
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr));
    if (file.valid()) {
      const bool marked = set_deletion_mark(file.get(), true);
      if (!marked) gPending.path = path;
      return TemporaryFile{std::move(path), std::move(file), marked};
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return std::nullopt;
  }
  return std::nullopt;
}

// Closes the temporary file; under its temporary name it goes, marked or not.
void close_temporary(TemporaryFile& temporary) {
  if (!temporary.file.valid()) return;
  temporary.file.close();
  if (temporary.marked) return;
  const std::lock_guard guard(gPending.lock);
  if (gPending.path != temporary.path) return;
  ::DeleteFileW(temporary.path.c_str());
  gPending.path.clear();
}

// --- space ---

bool lacks_room(DWORD error) {
  constexpr DWORD kQuotaExceeded = 1295;  // ERROR_DISK_QUOTA_EXCEEDED, which the headers at hand lack
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || error == kQuotaExceeded;
}

// File systems (and wine) that cannot reserve space refuse the request itself.
bool cannot_reserve(DWORD error) {
  return error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_FUNCTION;
}

// Reserves clusters up to `size` without moving the end of the file, which the system
// gives back when the file closes; false with the system's error otherwise.
bool reserve_clusters(HANDLE file, std::int64_t size) {
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart = size;
  return ::SetFileInformationByHandle(file, FileAllocationInfo, &allocation, sizeof allocation) != 0;
}

bool set_end(HANDLE file, std::int64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  return ::SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) != 0;
}

enum class Room { Taken, Lacking, Failed };

// Room for the whole new file before its first byte, where there may be none for two
// copies. Where the file system cannot reserve, the free space it reports decides; the
// write's own failure then still leaves the earlier output.
Room reserve_copy(HANDLE file, const std::wstring& directory, std::int64_t length) {
  if (length == 0 || reserve_clusters(file, length)) return Room::Taken;
  const DWORD error = ::GetLastError();
  if (lacks_room(error)) return Room::Lacking;
  if (!cannot_reserve(error)) return Room::Failed;
  ULARGE_INTEGER available{};
  if (::GetDiskFreeSpaceExW((directory + L"\\").c_str(), &available, nullptr, nullptr) == 0) return Room::Taken;
  return available.QuadPart < static_cast<std::uint64_t>(length) ? Room::Lacking : Room::Taken;
}

// The space an in-place rewrite needs beyond the earlier bytes, taken before the first of
// them is overwritten, so that a full disk still leaves them all. Where the file system
// cannot reserve, zeros take that space after the earlier end, and are cut off again when
// there is not room for them all.
bool reserve_in_place(HANDLE file, std::int64_t earlierSize, std::int64_t length) {
  if (length <= earlierSize || reserve_clusters(file, length)) return true;
  if (!cannot_reserve(::GetLastError())) return false;
  constexpr std::size_t kZeros = 1 << 20;
  const std::vector<std::uint8_t> zeros(kZeros);
  for (std::int64_t at = earlierSize; at < length; at += kZeros) {
    const auto size = static_cast<std::size_t>(std::min<std::int64_t>(kZeros, length - at));
    if (!write_whole_at(file, at, zeros.data(), size)) {
      set_end(file, earlierSize);
      return false;
    }
  }
  return true;
}

// --- putting the new file in place ---

bool rename_by_handle(HANDLE file, const std::wstring& destination, bool replace) {
  const std::size_t nameBytes = destination.size() * sizeof(wchar_t);
  std::vector<std::uint64_t> storage((sizeof(FILE_RENAME_INFO) + nameBytes) / sizeof(std::uint64_t) + 1);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  destination.copy(info->FileName, destination.size());
  const auto size = static_cast<DWORD>(storage.size() * sizeof(std::uint64_t));
  if (replace) {
    info->Flags = kRenameReplaceIfExists | kRenamePosixSemantics;
    if (::SetFileInformationByHandle(file, kFileRenameInfoEx, info, size) != 0) return true;
    // Systems and file systems without POSIX renames refuse the request itself.
    const DWORD error = ::GetLastError();
    if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION) {
      return false;
    }
  }
  info->Flags = 0;
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  return ::SetFileInformationByHandle(file, FileRenameInfo, info, size) != 0;
}

enum class Placing { Placed, NameTaken, Refused, Stopped };

// Puts the finished temporary file at the destination: a new output takes its name by a
// link, which, unlike a rename, never replaces whatever might be there unseen (a dangling
// link of the host system under wine), and the temporary name goes when the file is
// closed; an earlier output is replaced by a rename. Stopped when the run is being stopped
// and the console's handler has already removed the temporary.
Placing put_in_place(TemporaryFile& temporary, const std::wstring& destination, OutputRoute route) {
  const std::wstring target = long_form(destination);
  const std::lock_guard guard(gPending.lock);
  if (!temporary.marked && gPending.path != temporary.path) return Placing::Stopped;
  // The mark goes only now, and comes back at once unless the file takes the output name.
  if (temporary.marked && !set_deletion_mark(temporary.file.get(), false)) return Placing::Refused;
  Placing placing = Placing::Placed;
  bool renamed = false;
  if (route == OutputRoute::ReplaceWhole) {
    renamed = rename_by_handle(temporary.file.get(), target, true);
    if (!renamed) placing = Placing::Refused;
  } else if (::CreateHardLinkW(target.c_str(), temporary.path.c_str(), nullptr) == 0) {
    Setback setback = ::GetLastError() == ERROR_ALREADY_EXISTS ? Setback::NameTaken : Setback::LinkRefused;
    if (fallback_for(route, setback) == Fallback::RenameInstead) {
      renamed = rename_by_handle(temporary.file.get(), target, false);
      if (!renamed && ::GetLastError() == ERROR_ALREADY_EXISTS) setback = Setback::NameTaken;
    }
    if (!renamed) placing = setback == Setback::NameTaken ? Placing::NameTaken : Placing::Refused;
  }
  if (renamed) {
    temporary.marked = false;
    gPending.path.clear();
  } else if (temporary.marked && !set_deletion_mark(temporary.file.get(), true)) {
    temporary.marked = false;
    gPending.path = temporary.path;
  }
  return placing;
}

}  // namespace

struct OutputFile {
  OutputRoute route = OutputRoute::CreateNew;
  std::wstring outputPath;  // the full path of the output name, as given
  Destination destination;
  std::int64_t length = 0;
  std::optional<TemporaryFile> temporary;      // the new file of CreateNew and ReplaceWhole
  UniqueHandle inPlace{INVALID_HANDLE_VALUE};  // the earlier output itself, for RewriteInPlace
  std::int64_t earlierSize = 0;
  bool overwritesInput = false;  // rewritten in place, and the input itself
  std::once_flag reservation;    // of a rewrite in place, by its first write
  bool reserved = false;
  std::atomic<bool> failed{false};

  HANDLE sink() const { return temporary ? temporary->file.get() : inPlace.get(); }
};

void OutputFileRelease::operator()(OutputFile* output) const noexcept {
  if (output->temporary) close_temporary(*output->temporary);
  delete output;
}

namespace {

// Empty when the destination is none a plain open could write: a read-only output is the
// user's choice to keep it; a directory cannot be replaced; a stream of a file
// ("name:stream") is no file of its own to replace.
std::optional<Destination> writable_destination(const std::wstring& outputPath) {
  if (has_stream_part(outputPath)) return std::nullopt;
  std::optional<Destination> destination = find_destination(outputPath);
  if (!destination || has_stream_part(destination->path)) return std::nullopt;
  if (destination->attributes &&
      (*destination->attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
    return std::nullopt;
  }
  return destination;
}

// Whether the open `file` is the file `identity` names.
bool is_file(HANDLE file, const FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileInformationByHandle(file, &information) == 0) return false;
  const FileIdentity opened = identity_of(information);
  return opened.device == identity.device && opened.file == identity.file;
}

// The earlier output opened for writing with the sharing of a plain open, unless the run
// is ending; what a plain open could not write gives the create line.
bool open_in_place(OutputFile& output) {
  if (run_is_stopping()) return false;
  output.inPlace = UniqueHandle(::CreateFileW(long_form(output.destination.path).c_str(), GENERIC_WRITE, kShareAll,
                                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size{};
  if (!output.inPlace.valid() || ::GetFileSizeEx(output.inPlace.get(), &size) == 0) return false;
  output.earlierSize = size.QuadPart;
  return true;
}

// The new file of CreateNew and ReplaceWhole, with room for all of it.
std::optional<Setback> prepare_temporary(OutputFile& output) {
  output.temporary = create_temporary_beside(output.destination.path);
  if (!output.temporary) return Setback::NoTemporary;
  switch (reserve_copy(output.temporary->file.get(), directory_of(output.destination.path), output.length)) {
    case Room::Taken:
      return std::nullopt;
    case Room::Lacking:
      return Setback::NoRoomForCopy;
    case Room::Failed:
      return Setback::NoRoom;
  }
  return Setback::NoRoom;
}

// Makes ready whatever the route needs before the first byte; a setback turns the route
// into its fallback, until one is ready or the policy gives up.
bool prepare_output(OutputFile& output, const FileIdentity& input) {
  output.route = choose_route({.nameTaken = output.destination.attributes.has_value()});
  for (;;) {
    std::optional<Setback> setback;
    switch (output.route) {
      case OutputRoute::CreateNew:
      case OutputRoute::ReplaceWhole:
        setback = prepare_temporary(output);
        if (!setback) return true;
        if (output.temporary) close_temporary(*output.temporary);
        output.temporary.reset();
        break;
      case OutputRoute::RewriteInPlace:
        // Asked of the file opened, so that the name cannot lead elsewhere in between.
        if (!open_in_place(output)) return false;
        output.overwritesInput = is_file(output.inPlace.get(), input);
        return true;
    }
    switch (fallback_for(output.route, *setback)) {
      case Fallback::RewriteInPlace:
        output.route = OutputRoute::RewriteInPlace;
        break;
      case Fallback::RenameInstead:
      case Fallback::ChooseAgain:
      case Fallback::GiveUp:
        return false;
    }
  }
}

// Gives the earlier output, open for writing, the bytes of the finished temporary.
bool copy_in_place(OutputFile& output) {
  if (!open_in_place(output) || !reserve_in_place(output.inPlace.get(), output.earlierSize, output.length)) {
    return false;
  }
  constexpr std::size_t kPiece = 1 << 20;
  std::vector<std::uint8_t> piece(kPiece);
  for (std::int64_t at = 0; at < output.length; at += kPiece) {
    const auto size = static_cast<DWORD>(std::min<std::int64_t>(kPiece, output.length - at));
    OVERLAPPED from{};
    from.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(at));
    from.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(at) >> 32);
    DWORD got = 0;
    if (::ReadFile(output.temporary->file.get(), piece.data(), size, &got, &from) == 0 || got != size ||
        !write_whole_at(output.inPlace.get(), at, piece.data(), size)) {
      return false;
    }
  }
  return true;
}

// Cuts the rewritten output to length and makes it durable.
bool finish_in_place(OutputFile& output) {
  FILE_BASIC_INFO basic{};  // times of zero stay as they are
  basic.FileAttributes = attributes_after_write(output.destination.attributes);
  const HANDLE file = output.inPlace.get();
  const bool ok = set_end(file, output.length) && ::FlushFileBuffers(file) != 0 &&
                  ::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
  return output.inPlace.close() && ok;
}

// Gives the written temporary the destination's attributes and puts it in place; where
// that is refused, the policy says what follows.
bool place_temporary(OutputFile& output) {
  // Each turn follows something that took the name meanwhile; as many as links are followed.
  for (int turn = 0; turn <= kMaxLinks; ++turn) {
    TemporaryFile& temporary = *output.temporary;
    // On disk before it takes an earlier output's place, so that a crash can never leave an
    // empty file where a good one was.
    if (output.route == OutputRoute::ReplaceWhole && ::FlushFileBuffers(temporary.file.get()) == 0) return false;
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes_after_write(output.destination.attributes);
    if (::SetFileInformationByHandle(temporary.file.get(), FileBasicInfo, &basic, sizeof basic) == 0) return false;
    Setback setback = Setback::RenameRefused;
    switch (put_in_place(temporary, output.destination.path, output.route)) {
      case Placing::Placed:
        // At once, so that another run that finds the output open here waits no longer.
        close_temporary(temporary);
        return true;
      case Placing::Stopped:
        return false;
      case Placing::NameTaken:
        setback = Setback::NameTaken;
        break;
      case Placing::Refused:
        break;
    }
    switch (fallback_for(output.route, setback)) {
      case Fallback::ChooseAgain: {
        std::optional<Destination> destination = writable_destination(output.outputPath);
        if (!destination) return false;
        output.destination = std::move(*destination);
        output.route = choose_route({.nameTaken = output.destination.attributes.has_value()});
        break;
      }
      case Fallback::RewriteInPlace:
        output.route = OutputRoute::RewriteInPlace;
        return copy_in_place(output) && finish_in_place(output);
      case Fallback::RenameInstead:
      case Fallback::GiveUp:
        return false;
    }
  }
  return false;
}

}  // namespace

void remove_unmarked_temporary_on_console_events() { ::SetConsoleCtrlHandler(&remove_pending_temporary, TRUE); }

OpenOutput open_output(const std::string& outputName, std::int64_t length, const FileIdentity& input) {
  OpenOutput output(new OutputFile);
  output->outputPath = full_path(outputName);
  output->length = length;
  std::optional<Destination> destination = writable_destination(output->outputPath);
  if (!destination) return nullptr;
  output->destination = std::move(*destination);
  if (!prepare_output(*output, input)) return nullptr;
  return output;
}

OutputOrder output_order(const OutputFile& output) {
  return output.overwritesInput ? OutputOrder::AllAtOnce : OutputOrder::AnyOrder;
}

namespace {

// The space of a rewrite in place, reserved once, before its first byte; false when it
// cannot be had.
bool reserve_once(OutputFile& output) {
  std::call_once(output.reservation, [&output] {
    output.reserved = reserve_in_place(output.inPlace.get(), output.earlierSize, output.length);
  });
  if (!output.reserved) output.failed.store(true);
  return output.reserved;
}

}  // namespace

bool write_output_at(OutputFile& output, std::int64_t offset, ByteView bytes) {
  if (output.route == OutputRoute::RewriteInPlace && !reserve_once(output)) return false;
  const bool ok = write_whole_at(output.sink(), offset, bytes.data(), bytes.size());
  if (!ok) output.failed.store(true);
  return ok;
}

bool finish_output(OpenOutput output) {
  if (output->failed.load()) return false;
  if (output->route == OutputRoute::RewriteInPlace) {
    // A stream of no bytes is never written, yet its reservation is no less needed.
    return reserve_once(*output) && finish_in_place(*output);
  }
  return place_temporary(*output);
}

}  // namespace dravel
