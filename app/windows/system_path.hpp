#pragma once

#include <string>

namespace dravel {

// The absolute form of `path` (UTF-8, relative or absolute, "\" or "/" as separators) with
// only "\" as separators, as the system resolves it; the path widened unchanged when the
// system cannot resolve it.
std::wstring full_path(const std::string& path);

// `fullPath` in the form the file functions take at any length: paths that reach the
// legacy 260-character limit get the "\\?\" prefix, which lifts it.
std::wstring long_form(const std::wstring& fullPath);

}  // namespace dravel
