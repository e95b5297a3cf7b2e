#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/platform.hpp"
#include "app/windows/handle_writes.hpp"
#include "app/windows/output_path.hpp"
#include "app/windows/system_path.hpp"
#include "app/windows/unique_handle.hpp"

// After <windows.h>, which it needs.
#include <winioctl.h>

// Which way the bytes take to the output name:
//  - nothing there yet: a new hidden temporary file beside it, marked for deletion from
//    the moment it exists so that the system removes it however the run ends, written,
//    given the attributes of a plain create, then linked under the name (renamed where the
//    file system has no links), so that the name only ever shows the whole output;
//  - an earlier output: the same temporary, flushed, given the earlier output's kept
//    attributes and renamed over it through its own handle, with POSIX semantics where the
//    system has them, so that a program holding the earlier output open with deletion
//    shared does not stand in the way;
//  - an earlier output that cannot be replaced but could be written (another program holds
//    it open sharing writing): rewritten in place, as a plain open would.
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
    // Deletion access for the mark and the rename; deletion shared, so that the console's
    // handler can remove an unmarked file while it is open here.
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr));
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
  temporary.file.close();
  if (temporary.marked) return;
  const std::lock_guard guard(gPending.lock);
  if (gPending.path != temporary.path) return;
  ::DeleteFileW(temporary.path.c_str());
  gPending.path.clear();
}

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

// Puts the finished temporary file at the destination. A new output takes its name by a
// link, which, unlike a rename, never replaces whatever might be there unseen (a dangling
// link of the host system under wine); the temporary name then goes when the file is
// closed. False when the run is being stopped and the console's handler has already
// removed the temporary.
bool put_in_place(TemporaryFile& temporary, const Destination& destination) {
  const std::wstring target = long_form(destination.path);
  const std::lock_guard guard(gPending.lock);
  if (!temporary.marked && gPending.path != temporary.path) return false;
  // The mark goes only now, and comes back at once unless the file takes the output name.
  if (temporary.marked && !set_deletion_mark(temporary.file.get(), false)) return false;
  bool placed = false;
  bool linked = false;
  if (destination.attributes) {
    placed = rename_by_handle(temporary.file.get(), target, true);
  } else if (::CreateHardLinkW(target.c_str(), temporary.path.c_str(), nullptr) != 0) {
    placed = linked = true;
  } else if (::GetLastError() != ERROR_ALREADY_EXISTS) {
    placed = rename_by_handle(temporary.file.get(), target, false);
  }
  const bool renamed = placed && !linked;
  if (renamed) {
    temporary.marked = false;
    gPending.path.clear();
  } else if (temporary.marked && !set_deletion_mark(temporary.file.get(), true)) {
    temporary.marked = false;
    gPending.path = temporary.path;
  }
  return placed;
}

// Writes `bytes` through the temporary file; false, with nothing left behind, when the
// destination keeps what it had.
bool write_through_temporary(const Destination& destination, ByteView bytes) {
  auto temporary = create_temporary_beside(destination.path);
  if (!temporary) return false;
  bool ok = write_whole(temporary->file.get(), bytes.data(), bytes.size());
  // On disk before it takes an earlier output's place, so that a crash can never leave an
  // empty file where a good one was.
  ok = ok && (!destination.attributes || ::FlushFileBuffers(temporary->file.get()) != 0);
  FILE_BASIC_INFO basic{};  // times of zero stay as they are
  basic.FileAttributes = attributes_after_write(destination.attributes);
  ok = ok && ::SetFileInformationByHandle(temporary->file.get(), FileBasicInfo, &basic, sizeof basic) != 0;
  ok = ok && put_in_place(*temporary, destination);
  close_temporary(*temporary);
  return ok;
}

bool move_file_pointer(HANDLE file, std::size_t offset) {
  LARGE_INTEGER position{};
  position.QuadPart = static_cast<LONGLONG>(offset);
  return ::SetFilePointerEx(file, position, nullptr, FILE_BEGIN) != 0;
}

// Rewrites the output itself, with the sharing of a plain open. Its space is taken before
// the first old byte is overwritten, so a full disk still leaves the earlier bytes.
bool write_in_place(const Destination& destination, ByteView bytes) {
  UniqueHandle file(::CreateFileW(long_form(destination.path).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  LARGE_INTEGER earlierSize{};
  if (::GetFileSizeEx(file.get(), &earlierSize) == 0) return false;
  if (static_cast<std::size_t>(earlierSize.QuadPart) < bytes.size() &&
      (!move_file_pointer(file.get(), bytes.size()) || ::SetEndOfFile(file.get()) == 0)) {
    return false;
  }
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = attributes_after_write(destination.attributes);
  bool ok = move_file_pointer(file.get(), 0) && write_whole(file.get(), bytes.data(), bytes.size()) &&
            ::SetEndOfFile(file.get()) != 0 && ::FlushFileBuffers(file.get()) != 0 &&
            ::SetFileInformationByHandle(file.get(), FileBasicInfo, &basic, sizeof basic) != 0;
  ok = file.close() && ok;
  return ok;
}

// Writes `bytes` as the whole content of `outputName`; false when the output cannot be
// created, written or put in place.
bool write_output(const std::string& outputName, ByteView bytes) {
  ::SetConsoleCtrlHandler(&remove_pending_temporary, TRUE);

  // A stream of a file ("name:stream") is no file of its own to replace.
  const std::wstring outputPath = full_path(outputName);
  if (has_stream_part(outputPath)) return false;
  const std::optional<Destination> destination = find_destination(outputPath);
  if (!destination || has_stream_part(destination->path)) return false;
  // A read-only output is the user's choice to keep it; a directory cannot be replaced.
  if (destination->attributes &&
      (*destination->attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
    return false;
  }
  if (write_through_temporary(*destination, bytes)) return true;
  // What a plain open could still write is written in place, unless the run is ending.
  return destination->attributes && !run_is_stopping() && write_in_place(*destination, bytes);
}

}  // namespace

// The whole stream reaches the system in one write once it is converted, and the
// temporary file is made and put in place by that write alone.
struct OutputFile {
  std::string name;
  bool written = false;
};

void OutputFileRelease::operator()(OutputFile* output) const noexcept { delete output; }

OpenOutput open_output(const std::string& outputName, std::int64_t /*length*/, const FileIdentity& /*input*/) {
  return OpenOutput(new OutputFile{outputName});
}

OutputOrder output_order(const OutputFile& /*output*/) { return OutputOrder::AllAtOnce; }

bool write_output_at(OutputFile& output, std::int64_t offset, ByteView bytes) {
  if (offset != 0 || output.written) return false;
  output.written = write_output(output.name, bytes);
  return output.written;
}

bool finish_output(OpenOutput output) { return output->written; }

}  // namespace dravel
