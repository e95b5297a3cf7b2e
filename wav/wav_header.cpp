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

// The file's first bytes as the scan reads them. Each read gives what it gives on the
// whole file; where that rests on a byte not yet arrived, the read marks the scan undecided.
struct ArrivedBytes {
  const HeaderBytes& bytes;
  bool undecided = false;
};

std::int64_t arrived_end(const HeaderBytes& bytes) {
  return bytes.heldFrom + static_cast<std::int64_t>(bytes.held.size());
}

// The `width` bytes at `offset`, as bytes_at gives them from the whole file. The scan reads
// none before those held (header_reach lets only searched bytes go).
ByteView bytes_in(ArrivedBytes& image, std::int64_t offset, std::int64_t width) {
  const HeaderBytes& bytes = image.bytes;
  const ByteView found = offset < bytes.heldFrom ? ByteView{} : bytes_at(bytes.held, offset - bytes.heldFrom, width);
  if (found.empty() && width > 0 && offset >= 0 && offset + width <= bytes.total) image.undecided = true;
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

// What find_tag gives on the whole file: a find in the bytes held is the whole file's first
// one too (those let go before them hold none); none there is decided only where no later
// byte could complete one.
std::optional<std::int64_t> find_tag_in(ArrivedBytes& image, std::string_view tag, std::int64_t start) {
  const HeaderBytes& bytes = image.bytes;
  const auto length = static_cast<std::int64_t>(tag.size());
  // The last position find_tag takes on the whole file, and the last whose bytes are known.
  const std::int64_t last = std::min(bytes.total - 5, bytes.total - length);
  const std::int64_t lastKnown = std::min(last, arrived_end(bytes) - length);
  const auto found =
      find_tag_between(bytes.held, tag, std::max(start, bytes.heldFrom) - bytes.heldFrom, lastKnown - bytes.heldFrom);
  if (!found && start <= last && lastKnown < last) image.undecided = true;
  if (!found) return std::nullopt;
  return *found + bytes.heldFrom;
}

std::optional<std::int64_t> riff_in(ArrivedBytes& image) {
  if (image.bytes.riff >= 0) return image.bytes.riff;
  return find_tag_in(image, "RIFF", 0);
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
  const auto riff = riff_in(image);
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
  const auto present = (image.bytes.total - format.dataOffset) / frame_size_of(format);
  format.frameCount = static_cast<std::int32_t>(std::min<std::int64_t>(declared, present));
  return {HeaderStatus::Ok, format};
}

// Offsets and counts stay inside the first 2^31 - 1 bytes.
HeaderBytes within_limit(HeaderBytes bytes) {
  bytes.total = std::clamp<std::int64_t>(bytes.total, 0, kMaxImage);
  const std::int64_t held =
      std::clamp<std::int64_t>(bytes.total - bytes.heldFrom, 0, static_cast<std::int64_t>(bytes.held.size()));
  bytes.held = bytes.held.first(static_cast<std::size_t>(held));
  return bytes;
}

// Where the bytes the scan can still read start (see let_go_of_searched), and the "RIFF"
// it has found.
struct HeaderReach {
  std::int64_t from;
  std::int64_t riff;
};

HeaderReach header_reach(const HeaderBytes& bytes) {
  const HeaderBytes limited = within_limit(bytes);
  ArrivedBytes image{limited};
  const std::int64_t end = arrived_end(limited);
  const auto riff = riff_in(image);
  // A tag not found may still start in its length less one last bytes.
  if (!riff) return {std::max(bytes.heldFrom, end - 3), -1};
  const auto fmt = find_tag_in(image, "WAVEfmt ", *riff);
  if (!fmt) return {std::max(bytes.heldFrom, end - 7), *riff};
  return {std::max(bytes.heldFrom, *fmt), *riff};
}

}  // namespace

HeaderScan decode_wav_header(ByteView whole) {
  return *decode_wav_header_prefix({.held = whole, .total = static_cast<std::int64_t>(whole.size())});
}

std::optional<HeaderScan> decode_wav_header_prefix(const HeaderBytes& bytes) {
  const HeaderBytes limited = within_limit(bytes);
  ArrivedBytes image{limited};
  const HeaderScan scan = scan_header(image);
  if (image.undecided) return std::nullopt;
  return scan;
}

std::optional<std::int64_t> wave_fmt_in(const HeaderBytes& bytes) {
  const HeaderBytes limited = within_limit(bytes);
  ArrivedBytes image{limited};
  const auto riff = riff_in(image);
  return riff ? find_tag_in(image, "WAVEfmt ", *riff) : std::nullopt;
}

HeaderBytes bytes_of(const ArrivingHeader& header, std::int64_t total) {
  return {ByteView(header.held.data(), header.held.size()), header.heldFrom, header.riff, total};
}

void let_go_of_searched(ArrivingHeader& header, std::int64_t total) {
  const HeaderReach reach = header_reach(bytes_of(header, total));
  header.riff = reach.riff;
  const std::int64_t gone = reach.from - header.heldFrom;
  if (gone <= 0) return;
  header.held.erase(header.held.begin(), header.held.begin() + static_cast<std::ptrdiff_t>(gone));
  header.heldFrom = reach.from;
}

}  // namespace dravel
