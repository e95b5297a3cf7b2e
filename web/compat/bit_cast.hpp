#pragma once

// Emscripten's C++ library predates std::bit_cast; its compiler has the builtin behind it.
#include <bit>

#if !defined(__cpp_lib_bit_cast)
namespace std {  // NOLINT(cert-dcl58-cpp): only where the library lacks it
template <class To, class From>
constexpr To bit_cast(const From& from) noexcept {
  return __builtin_bit_cast(To, from);
}
}  // namespace std
#endif
