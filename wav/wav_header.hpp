#pragma once

#include <cstdint>
#include <optional>
#include <vector>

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

// The first bytes of a file of `total` bytes as far as they have arrived, of which only
// those a header scan can still read are held: `held` from offset `heldFrom` on. Of the
// bytes before, only a "RIFF" at `riff` (-1 if none) counts; the rest are bytes in which
// the scan's search found nothing (see let_go_of_searched).
struct HeaderBytes {
  ByteView held;
  std::int64_t heldFrom = 0;
  std::int64_t riff = -1;
  std::int64_t total = 0;
};

// What decode_wav_header gives for the whole file, once the bytes that have arrived decide
// it: every tag it finds, every field and chunk header it reads lies inside them, or past
// the file's end. Nothing while a later byte could still change it. Bytes that have arrived
// up to the file's end always decide.
std::optional<HeaderScan> decode_wav_header_prefix(const HeaderBytes& bytes);

// A file's first bytes as they arrive, before the header is decided: those a scan can
// still read, from heldFrom on, and where a "RIFF" let go before them stood.
struct ArrivingHeader {
  std::vector<std::uint8_t> held;
  std::int64_t heldFrom = 0;
  std::int64_t riff = -1;
};

// The bytes of `header`, of a file of `total` bytes, as the scan reads them.
HeaderBytes bytes_of(const ArrivingHeader& header, std::int64_t total);

// Lets go of the bytes of `header` the scan will not read again: until "RIFF" and
// "WAVEfmt " after it are found, all but those its search has not passed yet, a "RIFF"
// found among them kept as `riff`.
void let_go_of_searched(ArrivingHeader& header, std::int64_t total);

// Where the scan finds "WAVEfmt " in the bytes held, if it does.
std::optional<std::int64_t> wave_fmt_in(const HeaderBytes& bytes);

}  // namespace dravel
