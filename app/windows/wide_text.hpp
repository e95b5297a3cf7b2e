#pragma once

#include <string>
#include <string_view>

namespace dravel {

// Windows names are UTF-16 and may hold unpaired surrogates; the rest of the program works
// in UTF-8. Unpaired surrogates travel as their three-byte forms (as in WTF-8), so that
// every name the system hands over reaches the system again unchanged.
std::string narrow(std::wstring_view wide);

// The reverse of `narrow`; a byte sequence that is not UTF-8 becomes U+FFFD.
std::wstring widen(std::string_view text);

}  // namespace dravel
