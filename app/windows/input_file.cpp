#include "app/windows/input_file.hpp"

#include <cstdint>
#include <limits>

#include "app/loaded_file.hpp"
#include "app/platform.hpp"
#include "app/windows/file_identity.hpp"
#include "app/windows/system_path.hpp"
#include "app/windows/unique_handle.hpp"

namespace dravel {

namespace {

// Reads up to `buffer.size()` bytes from the start of the file; stops early at its end or
// on an error, leaving the rest of the buffer as it was (zero).
void read_into(HANDLE file, std::span<std::uint8_t> buffer) {
  LARGE_INTEGER start{};
  if (::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) == 0) return;
  std::size_t done = 0;
  while (done < buffer.size()) {
    DWORD got = 0;
    const auto wanted = static_cast<DWORD>(buffer.size() - done);
    if (::ReadFile(file, buffer.data() + done, wanted, &got, nullptr) == 0 || got == 0) return;
    done += got;
  }
}

// The input is mapped rather than copied: its pages come straight from the file cache,
// with no fresh memory to clear. If the file can no longer deliver a page of the view (cut
// short by another system sharing the disk, a removable or network drive gone), touching
// it raises an exception; the handler then puts a copy in the view's place holding what
// the file still delivers, so bytes it no longer delivers read as zero, just as with a
// short read.
enum class ViewState {
  Mapped,  // the file's own view
  Copied,  // a copy has taken the view's place
  Lost,    // the copy could not take it: nothing read from these addresses may reach the output
};

struct MappedInput {
  SRWLOCK lock = SRWLOCK_INIT;
  std::uint8_t* begin = nullptr;
  std::size_t size = 0;
  HANDLE file = INVALID_HANDLE_VALUE;  // kept open to read what the file still holds
  ViewState state = ViewState::Mapped;
};
MappedInput gMappedInput;

// Called with the lock held. The copy is made in full before it takes the view's place in
// one step, so no other thread ever reads it half made. Between the two steps the
// addresses are free: a thread that touches them meanwhile waits in the handler for the
// lock, but the conversion threads allocate and write while this runs, and the system may
// hand the addresses to one of them. The copy then cannot be put there, and the run ends
// before its output is finished, so whatever a thread read there never shows at the name
// (bar in an output rewritten in place, which a failed run never leaves whole).
bool replace_view_with_copy() {
  const std::size_t size = gMappedInput.size;
  const UniqueHandle section(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                                  static_cast<DWORD>(std::uint64_t{size} >> 32),
                                                  static_cast<DWORD>(size), nullptr));
  if (!section.valid()) return false;
  void* filling = ::MapViewOfFile(section.get(), FILE_MAP_WRITE, 0, 0, size);
  if (filling == nullptr) return false;
  read_into(gMappedInput.file, {static_cast<std::uint8_t*>(filling), size});
  ::UnmapViewOfFile(filling);
  void* const place = gMappedInput.begin;
  if (::UnmapViewOfFile(place) == 0) return false;
  return ::MapViewOfFileEx(section.get(), FILE_MAP_READ, 0, 0, size, place) == place;
}

// The handler is in place: only then is an input mapped.
bool gHandlerInstalled = false;

LONG CALLBACK on_unreadable_input(EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
  constexpr ULONG_PTR kRead = 0;
  if ((record.ExceptionCode != EXCEPTION_IN_PAGE_ERROR && record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION) ||
      record.NumberParameters < 2 || record.ExceptionInformation[0] != kRead) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const auto address = static_cast<std::uintptr_t>(record.ExceptionInformation[1]);
  ::AcquireSRWLockExclusive(&gMappedInput.lock);
  const auto begin = reinterpret_cast<std::uintptr_t>(gMappedInput.begin);
  const bool inside = gMappedInput.begin != nullptr && address - begin < gMappedInput.size;
  // Other threads that touched the view while it was being replaced find the copy ready;
  // once lost, the addresses are never given up a second time, whoever holds them now.
  if (inside && gMappedInput.state == ViewState::Mapped) {
    gMappedInput.state = replace_view_with_copy() ? ViewState::Copied : ViewState::Lost;
  }
  const bool retry = inside && gMappedInput.state == ViewState::Copied;
  if (inside && !retry) {
    // Without the memory for a copy, or its place, the input cannot be held: the run ends
    // as any run short of memory does, under the lock, so that no other thread goes on to
    // finish the output meanwhile; the temporary file goes with the process.
    write_console("ERR: Can`t allocate memory.\n");
    ::TerminateProcess(::GetCurrentProcess(), 1);
  }
  ::ReleaseSRWLockExclusive(&gMappedInput.lock);
  if (retry) return EXCEPTION_CONTINUE_EXECUTION;
  return EXCEPTION_CONTINUE_SEARCH;
}

// The file's view or the copy that took its place.
void unmap_view(std::uint8_t* data, std::size_t /*size*/) noexcept {
  ::AcquireSRWLockExclusive(&gMappedInput.lock);
  ::UnmapViewOfFile(data);
  ::CloseHandle(gMappedInput.file);
  gMappedInput.begin = nullptr;
  gMappedInput.size = 0;
  gMappedInput.file = INVALID_HANDLE_VALUE;
  gMappedInput.state = ViewState::Mapped;
  ::ReleaseSRWLockExclusive(&gMappedInput.lock);
}

// A file on another machine can change under a mapped view at any time; it is read.
bool is_remote(HANDLE file) {
  FILE_REMOTE_PROTOCOL_INFO protocol{};
  return ::GetFileInformationByHandleEx(file, FileRemoteProtocolInfo, &protocol, sizeof protocol) != 0;
}

// The view outlives the mapping handle; the file stays open beside it for the handler.
std::optional<ByteBlock> map_input(HANDLE file, std::int32_t size) {
  if (size == 0 || is_remote(file)) return std::nullopt;
  if (!gHandlerInstalled) return std::nullopt;
  HANDLE kept = INVALID_HANDLE_VALUE;
  if (::DuplicateHandle(::GetCurrentProcess(), file, ::GetCurrentProcess(), &kept, 0, FALSE, DUPLICATE_SAME_ACCESS) ==
      0) {
    return std::nullopt;
  }
  const UniqueHandle mapping(::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr));
  // Fails when the file has shrunk since its size was taken.
  void* view =
      mapping.valid() ? ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size)) : nullptr;
  if (view == nullptr) {
    ::CloseHandle(kept);
    return std::nullopt;
  }
  ::AcquireSRWLockExclusive(&gMappedInput.lock);
  gMappedInput.begin = static_cast<std::uint8_t*>(view);
  gMappedInput.size = static_cast<std::size_t>(size);
  gMappedInput.file = kept;
  gMappedInput.state = ViewState::Mapped;
  ::ReleaseSRWLockExclusive(&gMappedInput.lock);
  return owned_block(view, size, static_cast<std::size_t>(size), &unmap_view);
}

}  // namespace

void read_unreadable_input_pages_as_zeros() {
  gHandlerInstalled = ::AddVectoredExceptionHandler(1, &on_unreadable_input) != nullptr;
}

LoadedFile load_file_image(const std::string& path) {
  if (path.empty()) return {LoadStatus::NotFound, {}, {}};
  // Every kind of sharing, so that holding the input never stands in another program's
  // way; the type is checked on what was opened, not on the name.
  const UniqueHandle file(::CreateFileW(long_form(full_path(path)).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  BY_HANDLE_FILE_INFORMATION information{};
  if (!file.valid() || ::GetFileType(file.get()) != FILE_TYPE_DISK ||
      ::GetFileInformationByHandle(file.get(), &information) == 0 ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {LoadStatus::NotFound, {}, {}};
  }
  LARGE_INTEGER length{};
  if (::GetFileSizeEx(file.get(), &length) == 0 || length.QuadPart < 0 ||
      length.QuadPart > std::numeric_limits<std::int32_t>::max()) {
    return {LoadStatus::NoMemory, {}, {}};
  }
  const auto size = static_cast<std::int32_t>(length.QuadPart);
  return loaded_file(map_input(file.get(), size), size, identity_of(information),
                     [&file](std::span<std::uint8_t> pages) { read_into(file.get(), pages); });
}

}  // namespace dravel
