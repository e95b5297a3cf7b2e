#include "wav/wav_header.hpp"

#include <algorithm>
#include <limits>

namespace dravel {

namespace {

constexpr std::uint16_t kFormatTagPcm = 1;
constexpr std::uint32_t kMaxSampleRate = std::numeric_limits<std::int32_t>::max();
// Offsets and frame counts are signed 32-bit, as a loaded file is shorter than 2 GiB.
constexpr std::size_t kMaxImage = std::numeric_limits<std::int32_t>::max();

HeaderScan failed(HeaderStatus status) { return {status, {}}; }

bool is_data_tag(ByteView header) {
  return header[0] == 'd' && header[1] == 'a' && header[2] == 't' && header[3] == 'a';
}

// The byte search takes the first "data" anywhere, even in the text of a chunk before the
// sound (a title "my data" in a LIST chunk). Where the chunks from "fmt " on lead from one
// header to the next (each size, padded to a whole word, ending where the next begins) and
// show that find inside an earlier chunk, the "data" chunk they reach is the sound; wherever
// they do not, the byte search's find stands.
std::int64_t data_chunk_reached(ByteView image, std::int64_t fmt, std::int64_t found) {
  for (std::int64_t chunk = fmt + 4; chunk != found;) {
    const ByteView header = bytes_at(image, chunk, 8);
    if (header.empty()) return found;
    if (chunk > found && is_data_tag(header)) return chunk;
    const std::uint32_t size = *le32_at(header, 4);
    chunk += 8 + static_cast<std::int64_t>(size) + (size & 1);
  }
  return found;
}

}  // namespace

HeaderScan decode_wav_header(ByteView whole) {
  const ByteView image = whole.first(std::min(whole.size(), kMaxImage));
  const auto riff = find_tag(image, "RIFF", 0);
  if (!riff) return failed(HeaderStatus::NoRiff);

  const auto fmt = find_tag(image, "WAVEfmt ", *riff);
  if (!fmt) return failed(HeaderStatus::NoWaveFmt);
  const auto formatTag = le16_at(image, *fmt + 12);
  const auto channels = le16_at(image, *fmt + 14);
  const auto rate = le32_at(image, *fmt + 16);
  const auto bits = le16_at(image, *fmt + 26);
  if (!formatTag || !channels || !rate || !bits) return failed(HeaderStatus::NoWaveFmt);

  if (*formatTag != kFormatTagPcm) return failed(HeaderStatus::NotPcm);
  if (*channels < 1 || *channels > 2) return failed(HeaderStatus::BadChannels);
  if (*bits != 8 && *bits != 16) return failed(HeaderStatus::BadBits);
  if (*rate > kMaxSampleRate) return failed(HeaderStatus::BadRate);

  auto data = find_tag(image, "data", *fmt + 28);
  if (data) data = data_chunk_reached(image, *fmt, *data);
  const auto dataSize = data ? le32_at(image, *data + 4) : std::nullopt;
  if (!dataSize) return failed(HeaderStatus::NoData);

  PcmFormat format;
  format.channels = *channels;
  format.sampleRate = static_cast<std::int32_t>(*rate);
  format.bitsPerSample = *bits;
  format.dataOffset = static_cast<std::int32_t>(*data + 8);
  // Streaming writers leave placeholder sizes, so only the frames actually present count.
  const std::uint32_t declared = *dataSize / *channels / (*bits / 8u);
  const auto present = (static_cast<std::int64_t>(image.size()) - format.dataOffset) / frame_size_of(format);
  format.frameCount = static_cast<std::int32_t>(std::min<std::int64_t>(declared, present));
  return {HeaderStatus::Ok, format};
}

}  // namespace dravel
