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

// Locates "RIFF", then "WAVEfmt ", then "data" by plain byte search (chunk sizes are
// not followed) and validates the format fields; the first failing check decides.
HeaderScan decode_wav_header(ByteView image);

}  // namespace dravel
