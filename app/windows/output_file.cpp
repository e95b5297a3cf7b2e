#include <mutex>
#include <optional>
#include <string>

#include "app/platform.hpp"
#include "app/windows/handle_writes.hpp"
#include "app/windows/system_path.hpp"
#include "app/windows/unique_handle.hpp"

namespace dravel {

namespace {

// The temporary file of the run while it exists under its own name. Ctrl-C, Ctrl-Break
// and closing the console run the handler on a thread of their own; the lock makes its
// removal and the final move exclude each other.
struct PendingTemporary {
  std::mutex lock;
  std::wstring path;  // empty when there is none
};
PendingTemporary g_pending;

BOOL WINAPI remove_pending_temporary(DWORD /*event*/) {
  const std::lock_guard guard(g_pending.lock);
  if (!g_pending.path.empty()) ::DeleteFileW(g_pending.path.c_str());
  g_pending.path.clear();
  return FALSE;  // the system's own handler then ends the process
}

// `\` and `/` both separate directories; a full path holds at least one.
std::wstring directory_of(const std::wstring& path) {
  const auto separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? L"." : path.substr(0, separator);
}

std::wstring file_name_of(const std::wstring& path) {
  const auto separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

// Where the bytes must end up: a symbolic link is written through, as a plain open would.
std::wstring resolve_destination(const std::wstring& outputPath) {
  const DWORD attributes = ::GetFileAttributesW(long_form(outputPath).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return outputPath;
  const UniqueHandle target(::CreateFileW(long_form(outputPath).c_str(), 0,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!target.valid()) return outputPath;
  const DWORD needed = ::GetFinalPathNameByHandleW(target.get(), nullptr, 0, FILE_NAME_NORMALIZED);
  if (needed == 0) return outputPath;
  std::wstring resolved(needed, L'\0');
  const DWORD length = ::GetFinalPathNameByHandleW(target.get(), resolved.data(), needed, FILE_NAME_NORMALIZED);
  if (length == 0 || length >= needed) return outputPath;
  resolved.resize(length);
  return resolved;
}

struct TemporaryFile {
  std::wstring path;
  UniqueHandle file;
};

// A new file beside `destination`, registered for removal if the run is stopped.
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
    const std::lock_guard guard(g_pending.lock);
    // Sharing deletion lets the handler remove the file while it is still open here.
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.valid()) {
      g_pending.path = path;
      return TemporaryFile{std::move(path), std::move(file)};
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return std::nullopt;
  }
  return std::nullopt;
}

// Moves the finished temporary file over the destination in one step; false when the run
// is being stopped and the handler has already removed it.
bool put_in_place(const std::wstring& temporary, const std::wstring& destination) {
  const std::lock_guard guard(g_pending.lock);
  if (g_pending.path != temporary) return false;
  if (::MoveFileExW(temporary.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    return false;
  }
  g_pending.path.clear();
  return true;
}

void remove_temporary(const std::wstring& temporary) {
  const std::lock_guard guard(g_pending.lock);
  if (g_pending.path != temporary) return;
  ::DeleteFileW(temporary.c_str());
  g_pending.path.clear();
}

// What a replaced output keeps of its own attributes, as a truncating open leaves them.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

bool write_output(const std::string& outputName, ByteView bytes) {
  ::SetConsoleCtrlHandler(&remove_pending_temporary, TRUE);

  const std::wstring destination = resolve_destination(full_path(outputName));
  const std::wstring destinationPath = long_form(destination);
  const DWORD existing = ::GetFileAttributesW(destinationPath.c_str());
  const bool exists = existing != INVALID_FILE_ATTRIBUTES;
  // A read-only output is the user's choice to keep it; a directory cannot be replaced.
  if (exists && (existing & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) return false;

  auto temporary = create_temporary_beside(destination);
  if (!temporary) return false;
  bool ok = write_whole(temporary->file.get(), bytes.data(), bytes.size());
  // On disk before it takes an earlier output's place, so that a crash can never leave an
  // empty file where a good one was.
  ok = ok && (!exists || ::FlushFileBuffers(temporary->file.get()) != 0);
  ok = temporary->file.close() && ok;
  ok = ok && (!exists || ::SetFileAttributesW(temporary->path.c_str(), (existing & kKeptAttributes) == 0
                                                                           ? FILE_ATTRIBUTE_NORMAL
                                                                           : existing & kKeptAttributes) != 0);
  ok = ok && put_in_place(temporary->path, destinationPath);
  if (!ok) remove_temporary(temporary->path);
  return ok;
}

}  // namespace dravel
