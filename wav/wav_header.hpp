#pragma once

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

}  // namespace dravel
