#pragma once

#include <cstdint>
#include <optional>

#include "wav/wav_header.hpp"

namespace dravel {

// What decode_wav_header gives for a whole file of `total` bytes of which only the first
// `known` have arrived, once those bytes decide it: every tag it finds, every field and
// chunk header it reads lies inside them, or past the file's end. Nothing while a later
// byte could still change it. Bytes the file will not deliver count as zeros that have
// arrived, so a `known` as long as `total` always decides.
std::optional<HeaderScan> scan_of_prefix(ByteView known, std::int64_t total);

}  // namespace dravel
