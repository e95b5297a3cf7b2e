#pragma once

#include <cstdint>
#include <optional>

#include "core/pcm_format.hpp"
#include "wav/byte_reader.hpp"

namespace dravel {

// The first check of the header that failed, or Ok.
enum class HeaderStatus {
  Ok,
  NoRiff,
  NoWaveFmt,
  NotPcm,
  BadChannels,
  BadBits,
  BadRate,
  NoData,
};

struct HeaderScan {
  HeaderStatus status = HeaderStatus::Ok;
  PcmFormat format;  // meaningful only when status is Ok
};

// Locates "RIFF", then "WAVEfmt ", then "data" by plain byte search and validates the
// format fields; the first failing check decides. Chunk sizes are followed only to pass
// over a "data" that well-formed chunks show to lie inside another chunk. Only the first
// 2^31 - 1 bytes of the image are read, so that every offset and count fits 32 bits; the
// loader holds no longer file.
HeaderScan decode_wav_header(ByteView image);

// What decode_wav_header gives for a whole file of `total` bytes of which only the first
// `known` have arrived, once those bytes decide it: every tag it finds, every field and
// chunk header it reads lies inside them, or past the file's end. Nothing while a later
// byte could still change it. A `known` as long as `total` always decides.
std::optional<HeaderScan> decode_wav_header_prefix(ByteView known, std::int64_t total);

}  // namespace dravel
