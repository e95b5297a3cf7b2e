#include "app/windows/system_path.hpp"

#include "app/windows/wide_text.hpp"
#include "app/windows/windows_api.hpp"

namespace dravel {

namespace {

// Directories stop at 248 characters without the prefix; files at 260 with the NUL.
constexpr std::size_t kLegacyLimit = MAX_PATH - 12;

}  // namespace

std::wstring full_path(const std::string& path) {
  std::wstring wide = widen(path);
  if (wide.empty()) return wide;
  const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return wide;
  std::wstring full(needed, L'\0');
  const DWORD length = ::GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return wide;
  full.resize(length);
  return full;
}

std::wstring long_form(const std::wstring& fullPath) {
  if (fullPath.size() < kLegacyLimit) return fullPath;
  // Already literal ("\\?\") or a device ("\\.\"): nothing to lift.
  if (fullPath.starts_with(LR"(\\?\)") || fullPath.starts_with(LR"(\\.\)")) return fullPath;
  if (fullPath.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + fullPath.substr(2);
  if (fullPath.size() >= 3 && fullPath[1] == L':' && fullPath[2] == L'\\') return LR"(\\?\)" + fullPath;
  return fullPath;
}

}  // namespace dravel
