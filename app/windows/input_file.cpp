#include <cstdint>
#include <limits>

#include "app/platform.hpp"
#include "app/windows/system_path.hpp"
#include "app/windows/unique_handle.hpp"

namespace dravel {

namespace {

void unmap_view(std::uint8_t* data, std::size_t /*size*/) noexcept { ::UnmapViewOfFile(data); }

// A file on another machine can shrink under a mapped view, and touching the lost pages
// would end the run; a local file cannot be shrunk while it is mapped.
bool is_remote(HANDLE file) {
  FILE_REMOTE_PROTOCOL_INFO protocol{};
  return ::GetFileInformationByHandleEx(file, FileRemoteProtocolInfo, &protocol, sizeof protocol) != 0;
}

// The input is mapped rather than copied: its pages come straight from the file cache,
// with no fresh memory to clear. The view outlives both handles.
std::optional<ByteBlock> map_input(HANDLE file, std::int32_t size) {
  if (size == 0 || is_remote(file)) return std::nullopt;
  const UniqueHandle mapping(::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping.valid()) return std::nullopt;
  // Fails when the file has shrunk since its size was taken.
  void* view = ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size));
  if (view == nullptr) return std::nullopt;
  ByteBlock block;
  block.data = std::unique_ptr<std::uint8_t[], BlockRelease>(static_cast<std::uint8_t*>(view),
                                                             BlockRelease{&unmap_view, static_cast<std::size_t>(size)});
  block.size = size;
  return block;
}

// Reads up to `buffer.size()` bytes; stops early at the end of the file or on an error,
// leaving the rest of the buffer as it was (zero).
void read_into(HANDLE file, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    DWORD got = 0;
    const auto wanted = static_cast<DWORD>(buffer.size() - done);
    if (::ReadFile(file, buffer.data() + done, wanted, &got, nullptr) == 0 || got == 0) return;
    done += got;
  }
}

}  // namespace

LoadedFile load_file_image(const std::string& path) {
  if (path.empty()) return {LoadStatus::NotFound, {}};
  // Every kind of sharing, so that holding the input never stands in another program's
  // way; the type is checked on what was opened, not on the name.
  const UniqueHandle file(::CreateFileW(long_form(full_path(path)).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  BY_HANDLE_FILE_INFORMATION information{};
  if (!file.valid() || ::GetFileType(file.get()) != FILE_TYPE_DISK ||
      ::GetFileInformationByHandle(file.get(), &information) == 0 ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {LoadStatus::NotFound, {}};
  }
  LARGE_INTEGER length{};
  if (::GetFileSizeEx(file.get(), &length) == 0 || length.QuadPart < 0 ||
      length.QuadPart > std::numeric_limits<std::int32_t>::max()) {
    return {LoadStatus::NoMemory, {}};
  }
  const auto size = static_cast<std::int32_t>(length.QuadPart);
  if (auto mapped = map_input(file.get(), size)) return {LoadStatus::Ok, std::move(*mapped)};
  // Files that cannot be mapped are read into fresh zero-filled pages.
  auto block = allocate_page_block(size);
  if (!block) return {LoadStatus::NoMemory, {}};
  read_into(file.get(), writable_view_of(*block));
  return {LoadStatus::Ok, std::move(*block)};
}

}  // namespace dravel
