#include "app/windows/output_file.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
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
//    as a plain open would, once the space its new bytes need is made sure of, with the
//    console's events held from its first overwritten byte until it holds the whole
//    stream; where it is the input itself, the stream waits in a self-deleting file of the
//    temporary folder (in memory where that has no room) until the input is read.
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

// --- the console's events ---

// What the console's handler acts on. The console's events run the handler on a thread of
// their own; the lock makes it and the output's own steps exclude each other.
struct ConsoleState {
  std::mutex lock;
  std::condition_variable holdEnded;
  std::wstring path;        // a temporary the system would not mark for deletion, while it exists
  bool stopping = false;    // the console is ending the run: nothing more is begun
  bool holding = false;     // an earlier output is being rewritten in place
  bool eventWaits = false;  // an event came while holding, and ends the run once the hold ends
};
ConsoleState gConsole;

// Ctrl-C, Ctrl-Break, closing the console, logging off: an event that comes while an
// earlier output is rewritten in place waits until the file holds the whole new stream,
// so that the event never leaves it half new.
BOOL WINAPI on_console_event(DWORD /*event*/) {
  std::unique_lock guard(gConsole.lock);
  if (gConsole.holding) {
    gConsole.eventWaits = true;
    gConsole.holdEnded.wait(guard, [] { return !gConsole.holding; });
  }
  if (!gConsole.path.empty()) ::DeleteFileW(gConsole.path.c_str());
  gConsole.path.clear();
  gConsole.stopping = true;
  return FALSE;  // the system's own handler then ends the process
}

bool run_is_stopping() {
  const std::lock_guard guard(gConsole.lock);
  return gConsole.stopping;
}

// From the first byte written over an earlier output; false when the run is already being
// stopped, and then not one may be written.
bool hold_console_events() {
  const std::lock_guard guard(gConsole.lock);
  if (gConsole.stopping) return false;
  gConsole.holding = true;
  return true;
}

// Once the rewritten file holds the whole new stream at its length, or can no longer come
// to: an event that came meanwhile now ends the run, as it would have at once.
void release_console_events() {
  std::unique_lock guard(gConsole.lock);
  if (!gConsole.holding) return;
  gConsole.holding = false;
  const bool eventWaits = gConsole.eventWaits;
  guard.unlock();
  gConsole.holdEnded.notify_all();
  if (!eventWaits) return;
  // The event's handler ends the process; nothing more of the run may show meanwhile.
  for (;;) ::Sleep(INFINITE);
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
    const std::lock_guard guard(gConsole.lock);
    // Reading, for a copy into an earlier output that cannot be replaced; deletion access
    // for the mark and the rename. Everything shared, as a plain open shares, because once
    // it has the output name another run may find it still open here: that run must be able
    // to replace it, or write it where the system cannot replace an open file; and the
    // console's handler must be able to remove an unmarked file.
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr));
    if (file.valid()) {
      const bool marked = set_deletion_mark(file.get(), true);
      if (!marked) gConsole.path = path;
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
  const std::lock_guard guard(gConsole.lock);
  if (gConsole.path != temporary.path) return;
  ::DeleteFileW(temporary.path.c_str());
  gConsole.path.clear();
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

// Whether the volume of `directory` reports `bytes` free for this user; true where it
// reports nothing, since the write's own failure is then all there is to go by.
bool reports_room(const std::wstring& directory, std::int64_t bytes) {
  ULARGE_INTEGER available{};
  if (::GetDiskFreeSpaceExW((directory + L"\\").c_str(), &available, nullptr, nullptr) == 0) return true;
  return available.QuadPart >= static_cast<std::uint64_t>(bytes);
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
  return reports_room(directory, length) ? Room::Taken : Room::Lacking;
}

// Whether writing over a file's bytes can need clusters of its own: ReFS (its integrity
// streams and block clones write elsewhere) and compressed or sparse files on NTFS. No
// reservation covers those, so only the free space the volume reports can speak for them.
bool overwrites_need_room(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileInformationByHandle(file, &information) == 0 ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_SPARSE_FILE)) != 0) {
    return true;
  }
  std::wstring fileSystem(MAX_PATH + 1, L'\0');
  if (::GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, nullptr, fileSystem.data(),
                                      static_cast<DWORD>(fileSystem.size())) == 0) {
    return false;
  }
  return std::wstring_view(fileSystem.c_str()) == L"ReFS";
}

// The space an in-place rewrite needs, made sure of before the first earlier byte is
// overwritten, so that a full disk still leaves them all. What lies beyond the earlier end
// is reserved; where the file system cannot reserve, and for overwrites that need clusters
// of their own, the free space it reports decides. Nothing is written meanwhile: what the
// name shows never changes until the stream's own bytes arrive.
bool reserve_in_place(HANDLE file, const std::wstring& directory, std::int64_t earlierSize, std::int64_t length) {
  std::int64_t unreserved = 0;
  if (length > earlierSize && !reserve_clusters(file, length)) {
    if (!cannot_reserve(::GetLastError())) return false;
    unreserved = length - earlierSize;
  }
  if (overwrites_need_room(file)) unreserved += std::min(earlierSize, length);
  return unreserved == 0 || reports_room(directory, unreserved);
}

// --- the stream held apart from the input it is made of ---

// A file of the temporary folder with room for `length` bytes, deleted by the system when
// its handle closes, however the run ends; an invalid handle where there is none.
UniqueHandle create_staging(std::int64_t length) {
  std::wstring folder(MAX_PATH + 1, L'\0');
  const DWORD size = ::GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
  if (size == 0 || size >= folder.size()) return UniqueHandle(INVALID_HANDLE_VALUE);
  folder.resize(size);
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  const std::wstring prefix = folder + L"\\.dravel." + std::to_wstring(::GetCurrentProcessId()) + L".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    UniqueHandle file(::CreateFileW(long_form(prefix + std::to_wstring(attempt) + L".tmp").c_str(),
                                    GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                    nullptr));
    if (file.valid()) {
      if (reserve_copy(file.get(), folder, length) != Room::Taken) break;
      return file;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  return UniqueHandle(INVALID_HANDLE_VALUE);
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

// How the finished temporary file takes the output name.
enum class Placement {
  Link,        // a new output: a link, which, unlike a rename, never replaces whatever might be
               // there unseen (a dangling link of the host system under wine); the temporary
               // name goes when the file is closed
  RenameNew,   // a new output where the file system has no links
  RenameOver,  // over an earlier output
};

// Puts the finished temporary file at the destination; Stopping when the run is being
// stopped and the console's handler has already removed the temporary.
std::optional<Setback> put_in_place(TemporaryFile& temporary, const std::wstring& destination, Placement placement) {
  const std::wstring target = long_form(destination);
  const std::lock_guard guard(gConsole.lock);
  if (!temporary.marked && gConsole.path != temporary.path) return Setback::Stopping;
  // The mark goes only now, and comes back at once unless the file takes the output name.
  if (temporary.marked && !set_deletion_mark(temporary.file.get(), false)) return Setback::RenameRefused;
  std::optional<Setback> setback;
  switch (placement) {
    case Placement::Link:
      if (::CreateHardLinkW(target.c_str(), temporary.path.c_str(), nullptr) == 0) {
        setback = ::GetLastError() == ERROR_ALREADY_EXISTS ? Setback::NameTaken : Setback::LinkRefused;
      }
      break;
    case Placement::RenameNew:
      if (!rename_by_handle(temporary.file.get(), target, false)) {
        setback = ::GetLastError() == ERROR_ALREADY_EXISTS ? Setback::NameTaken : Setback::RenameRefused;
      }
      break;
    case Placement::RenameOver:
      if (!rename_by_handle(temporary.file.get(), target, true)) setback = Setback::RenameRefused;
      break;
  }
  if (!setback && placement != Placement::Link) {
    temporary.marked = false;
    gConsole.path.clear();
  } else if (temporary.marked && !set_deletion_mark(temporary.file.get(), true)) {
    temporary.marked = false;
    gConsole.path = temporary.path;
  }
  return setback;
}

}  // namespace

struct OutputFile {
  OutputRoute route = OutputRoute::CreateNew;
  std::wstring outputPath;  // the full path of the output name, as given
  Destination destination;
  std::int64_t length = 0;
  FileIdentity input;
  std::optional<TemporaryFile> temporary;      // the new file of CreateNew, RenameNew and ReplaceWhole
  UniqueHandle staging{INVALID_HANDLE_VALUE};  // the stream of RewriteFromStaging
  UniqueHandle inPlace{INVALID_HANDLE_VALUE};  // the earlier output itself, for the rewrites in place
  std::int64_t earlierSize = 0;
  std::once_flag overwrite;  // begun once, by the first byte written in place
  bool overwriting = false;  // its space made sure of, and the console's events held
  std::atomic<bool> failed{false};

  // Where the stream goes as it is converted, unless straight into place.
  HANDLE stream_file() const { return temporary ? temporary->file.get() : staging.get(); }
  bool written_in_place() const {
    return route == OutputRoute::RewriteInPlace ? !temporary : route == OutputRoute::RewriteFromMemory;
  }
};

void OutputFileRelease::operator()(OutputFile* output) const noexcept {
  if (output->temporary) close_temporary(*output->temporary);
  // A rewrite in place that failed part-way: nothing can bring the earlier bytes back.
  if (output->overwriting) release_console_events();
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
// is ending.
std::optional<Setback> open_in_place(OutputFile& output) {
  if (output.inPlace.valid()) return std::nullopt;
  if (run_is_stopping()) return Setback::Stopping;
  output.inPlace = UniqueHandle(::CreateFileW(long_form(output.destination.path).c_str(), GENERIC_WRITE, kShareAll,
                                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size{};
  if (!output.inPlace.valid() || ::GetFileSizeEx(output.inPlace.get(), &size) == 0) return Setback::Unwritable;
  output.earlierSize = size.QuadPart;
  return std::nullopt;
}

// The new file of CreateNew and ReplaceWhole, with room for all of it.
std::optional<Setback> prepare_temporary(OutputFile& output) {
  output.temporary = create_temporary_beside(output.destination.path);
  if (!output.temporary) return Setback::NoTemporary;
  std::optional<Setback> setback;
  switch (reserve_copy(output.temporary->file.get(), directory_of(output.destination.path), output.length)) {
    case Room::Taken:
      return std::nullopt;
    case Room::Lacking:
      setback = Setback::NoRoomForCopy;
      break;
    case Room::Failed:
      setback = Setback::NoRoom;
      break;
  }
  close_temporary(*output.temporary);
  output.temporary.reset();
  return setback;
}

// Whatever the route needs before the stream's first byte.
std::optional<Setback> make_ready(OutputFile& output) {
  switch (output.route) {
    case OutputRoute::CreateNew:
    case OutputRoute::RenameNew:
    case OutputRoute::ReplaceWhole:
      return prepare_temporary(output);
    case OutputRoute::RewriteInPlace:
      if (const auto setback = open_in_place(output)) return setback;
      // Asked of the file opened, so that the name cannot lead elsewhere in between.
      if (is_file(output.inPlace.get(), output.input)) return Setback::OutputIsInput;
      return std::nullopt;
    case OutputRoute::RewriteFromStaging:
      output.staging = create_staging(output.length);
      if (!output.staging.valid()) return Setback::NoRoomToStage;
      return std::nullopt;
    case OutputRoute::RewriteFromMemory:
      return std::nullopt;
  }
  return Setback::NoRoom;
}

// Before the first byte that overwrites an earlier one, once: its space made sure of and
// the console's events held until finish_in_place.
bool begin_overwrite(OutputFile& output) {
  std::call_once(output.overwrite, [&output] {
    output.overwriting = reserve_in_place(output.inPlace.get(), directory_of(output.destination.path),
                                          output.earlierSize, output.length) &&
                         hold_console_events();
  });
  return output.overwriting;
}

// Cuts the rewritten output to length and makes it durable; the console's events are let
// through again.
bool finish_in_place(OutputFile& output) {
  FILE_BASIC_INFO basic{};  // times of zero stay as they are
  basic.FileAttributes = attributes_after_write(output.destination.attributes);
  const HANDLE file = output.inPlace.get();
  const bool ok = set_end(file, output.length) && ::FlushFileBuffers(file) != 0 &&
                  ::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
  const bool closed = output.inPlace.close();
  output.overwriting = false;
  release_console_events();
  return closed && ok;
}

// Gives the earlier output the stream: from the file it was written to, unless it went
// straight there.
std::optional<Setback> rewrite_in_place(OutputFile& output) {
  if (const auto setback = open_in_place(output)) return setback;
  // A stream of no bytes is never written, yet its reservation is no less needed.
  if (!begin_overwrite(output)) return run_is_stopping() ? Setback::Stopping : Setback::NoRoom;
  if (!output.written_in_place()) {
    const HANDLE source = output.stream_file();
    constexpr std::size_t kPiece = 1 << 20;
    std::vector<std::uint8_t> piece(kPiece);
    for (std::int64_t at = 0; at < output.length; at += kPiece) {
      const auto size = static_cast<DWORD>(std::min<std::int64_t>(kPiece, output.length - at));
      OVERLAPPED from{};
      from.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(at));
      from.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(at) >> 32);
      DWORD got = 0;
      if (::ReadFile(source, piece.data(), size, &got, &from) == 0 || got != size ||
          !write_whole_at(output.inPlace.get(), at, piece.data(), size)) {
        return Setback::WriteFailed;
      }
    }
  }
  if (!finish_in_place(output)) return Setback::WriteFailed;
  return std::nullopt;
}

// Gives the written temporary the destination's attributes and puts it in place.
std::optional<Setback> place_temporary(OutputFile& output, Placement placement) {
  TemporaryFile& temporary = *output.temporary;
  // On disk before it takes an earlier output's place, so that a crash can never leave an
  // empty file where a good one was.
  if (placement == Placement::RenameOver && ::FlushFileBuffers(temporary.file.get()) == 0) return Setback::WriteFailed;
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = attributes_after_write(output.destination.attributes);
  if (::SetFileInformationByHandle(temporary.file.get(), FileBasicInfo, &basic, sizeof basic) == 0) {
    return Setback::WriteFailed;
  }
  if (const auto setback = put_in_place(temporary, output.destination.path, placement)) return setback;
  // At once, so that another run that finds the output open here waits no longer.
  close_temporary(temporary);
  return std::nullopt;
}

// Puts the whole stream at the output name.
std::optional<Setback> put_at_name(OutputFile& output) {
  switch (output.route) {
    case OutputRoute::CreateNew:
      return place_temporary(output, Placement::Link);
    case OutputRoute::RenameNew:
      return place_temporary(output, Placement::RenameNew);
    case OutputRoute::ReplaceWhole:
      return place_temporary(output, Placement::RenameOver);
    case OutputRoute::RewriteInPlace:
    case OutputRoute::RewriteFromStaging:
    case OutputRoute::RewriteFromMemory:
      return rewrite_in_place(output);
  }
  return Setback::NoRoom;
}

enum class Stage { BeforeTheBytes, AfterTheBytes };

// Takes the route's step for `stage`, and where a setback stands in its way, the fallback
// the table gives, until a step succeeds or the table gives up. The one place where a
// route turns into another.
bool settle(OutputFile& output, Stage stage) {
  // Each choice again follows something that took the name meanwhile; as many as links are followed.
  int choices = 0;
  const auto step = [&output, stage] {
    return stage == Stage::BeforeTheBytes ? make_ready(output) : put_at_name(output);
  };
  std::optional<Setback> setback = step();
  while (setback) {
    switch (fallback_for(output.route, *setback)) {
      case Fallback::RewriteInPlace:
        output.route = OutputRoute::RewriteInPlace;
        break;
      case Fallback::RenameInstead:
        output.route = OutputRoute::RenameNew;
        break;
      case Fallback::ChooseAgain: {
        std::optional<Destination> destination = writable_destination(output.outputPath);
        if (!destination || ++choices > kMaxLinks) {
          setback = Setback::Unwritable;  // the table's to answer, as any setback
          continue;
        }
        output.destination = std::move(*destination);
        output.route = choose_route({.nameTaken = output.destination.attributes.has_value()});
        break;
      }
      case Fallback::StageApart:
        output.route = OutputRoute::RewriteFromStaging;
        break;
      case Fallback::StageInMemory:
        output.route = OutputRoute::RewriteFromMemory;
        break;
      case Fallback::GiveUp:
        return false;
    }
    setback = step();
  }
  return true;
}

}  // namespace

void watch_console_events() { ::SetConsoleCtrlHandler(&on_console_event, TRUE); }

OpenOutput open_output(const std::string& outputName, std::int64_t length, const FileIdentity& input) {
  OpenOutput output(new OutputFile);
  output->outputPath = full_path(outputName);
  output->length = length;
  output->input = input;
  std::optional<Destination> destination = writable_destination(output->outputPath);
  if (!destination) return nullptr;
  output->destination = std::move(*destination);
  output->route = choose_route({.nameTaken = output->destination.attributes.has_value()});
  if (!settle(*output, Stage::BeforeTheBytes)) return nullptr;
  return output;
}

OutputOrder output_order(const OutputFile& output) {
  return output.route == OutputRoute::RewriteFromMemory ? OutputOrder::AllAtOnce : OutputOrder::AnyOrder;
}

bool write_output_at(OutputFile& output, std::int64_t offset, ByteView bytes) {
  const bool inPlace = output.written_in_place();
  if (inPlace && !begin_overwrite(output)) {
    output.failed.store(true);
    return false;
  }
  const bool ok =
      write_whole_at(inPlace ? output.inPlace.get() : output.stream_file(), offset, bytes.data(), bytes.size());
  if (!ok) output.failed.store(true);
  return ok;
}

bool finish_output(OpenOutput output) {
  if (output->failed.load()) return false;
  return settle(*output, Stage::AfterTheBytes);
}

}  // namespace dravel
