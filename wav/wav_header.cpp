#include "wav/wav_header.hpp"

#include <algorithm>
#include <limits>

namespace dravel {

namespace {

constexpr std::uint16_t kFormatTagPcm = 1;
constexpr std::uint32_t kMaxSampleRate = std::numeric_limits<std::int32_t>::max();
// Offsets and frame counts are signed 32-bit, as a loaded file is shorter than 2 GiB.
constexpr std::int64_t kMaxImage = std::numeric_limits<std::int32_t>::max();

HeaderScan failed(HeaderStatus status) { return {status, {}}; }

// The file's first bytes as the scan reads them: `known` of its `total` bytes have arrived.
// Each read gives what it gives on the whole file; where that rests on a byte not yet
// known, the read marks the scan undecided.
struct ArrivedBytes {
  ByteView known;
  std::int64_t total;
  bool undecided = false;
};

// The `width` bytes at `offset`, as bytes_at gives them from the whole file.
ByteView bytes_in(ArrivedBytes& image, std::int64_t offset, std::int64_t width) {
  const ByteView found = bytes_at(image.known, offset, width);
  if (found.empty() && width > 0 && offset >= 0 && offset + width <= image.total) image.undecided = true;
  return found;
}

std::optional<std::uint16_t> le16_in(ArrivedBytes& image, std::int64_t offset) {
  const ByteView b = bytes_in(image, offset, 2);
  return b.empty() ? std::nullopt : le16_at(b, 0);
}

std::optional<std::uint32_t> le32_in(ArrivedBytes& image, std::int64_t offset) {
  const ByteView b = bytes_in(image, offset, 4);
  return b.empty() ? std::nullopt : le32_at(b, 0);
}

// What find_tag gives on the whole file: a find inside the known bytes is the whole file's
// first one too; none there is decided only where no later byte could complete one.
std::optional<std::int64_t> find_tag_in(ArrivedBytes& image, std::string_view tag, std::int64_t start) {
  const auto length = static_cast<std::int64_t>(tag.size());
  // The last position find_tag takes on the whole file, and the last whose bytes are known.
  const std::int64_t last = std::min(image.total - 5, image.total - length);
  const std::int64_t lastKnown = std::min(last, static_cast<std::int64_t>(image.known.size()) - length);
  const auto found = find_tag_between(image.known, tag, start, lastKnown);
  if (!found && start <= last && lastKnown < last) image.undecided = true;
  return found;
}

bool is_data_tag(ByteView header) {
  return header[0] == 'd' && header[1] == 'a' && header[2] == 't' && header[3] == 'a';
}

// The byte search takes the first "data" anywhere, even in the text of a chunk before the
// sound (a title "my data" in a LIST chunk). Where the chunks from "fmt " on lead from one
// header to the next (each size, padded to a whole word, ending where the next begins) and
// show that find inside an earlier chunk, the "data" chunk they reach is the sound; wherever
// they do not, the byte search's find stands.
std::int64_t data_chunk_reached(ArrivedBytes& image, std::int64_t fmt, std::int64_t found) {
  for (std::int64_t chunk = fmt + 4; chunk != found;) {
    const ByteView header = bytes_in(image, chunk, 8);
    if (header.empty()) return found;
    if (chunk > found && is_data_tag(header)) return chunk;
    const std::uint32_t size = *le32_at(header, 4);
    chunk += 8 + static_cast<std::int64_t>(size) + (size & 1);
  }
  return found;
}

HeaderScan scan_header(ArrivedBytes& image) {
  const auto riff = find_tag_in(image, "RIFF", 0);
  if (!riff) return failed(HeaderStatus::NoRiff);

  const auto fmt = find_tag_in(image, "WAVEfmt ", *riff);
  if (!fmt) return failed(HeaderStatus::NoWaveFmt);
  // The bits per sample end the fields: where they are present, so are the others.
  const auto bits = le16_in(image, *fmt + 26);
  if (!bits) return failed(HeaderStatus::NoWaveFmt);
  const auto formatTag = le16_in(image, *fmt + 12);
  const auto channels = le16_in(image, *fmt + 14);
  const auto rate = le32_in(image, *fmt + 16);
  if (!formatTag || !channels || !rate) return failed(HeaderStatus::NoWaveFmt);

  if (*formatTag != kFormatTagPcm) return failed(HeaderStatus::NotPcm);
  if (*channels < 1 || *channels > 2) return failed(HeaderStatus::BadChannels);
  if (*bits != 8 && *bits != 16) return failed(HeaderStatus::BadBits);
  if (*rate > kMaxSampleRate) return failed(HeaderStatus::BadRate);

  auto data = find_tag_in(image, "data", *fmt + 28);
  if (data) data = data_chunk_reached(image, *fmt, *data);
  const auto dataSize = data ? le32_in(image, *data + 4) : std::nullopt;
  if (!dataSize) return failed(HeaderStatus::NoData);

  PcmFormat format;
  format.channels = *channels;
  format.sampleRate = static_cast<std::int32_t>(*rate);
  format.bitsPerSample = *bits;
  format.dataOffset = static_cast<std::int32_t>(*data + 8);
  // Streaming writers leave placeholder sizes, so only the frames actually present count.
  const std::uint32_t declared = *dataSize / *channels / (*bits / 8u);
  const auto present = (image.total - format.dataOffset) / frame_size_of(format);
  format.frameCount = static_cast<std::int32_t>(std::min<std::int64_t>(declared, present));
  return {HeaderStatus::Ok, format};
}

}  // namespace

HeaderScan decode_wav_header(ByteView whole) {
  return *decode_wav_header_prefix(whole, static_cast<std::int64_t>(whole.size()));
}

std::optional<HeaderScan> decode_wav_header_prefix(ByteView known, std::int64_t total) {
  total = std::clamp<std::int64_t>(total, 0, kMaxImage);
  ArrivedBytes image{known.first(std::min(known.size(), static_cast<std::size_t>(total))), total};
  const HeaderScan scan = scan_header(image);
  if (image.undecided) return std::nullopt;
  return scan;
}

}  // namespace dravel
