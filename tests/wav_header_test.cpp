/*
 * Checks the WAV header scan from its smallest parts upwards: little-endian reads, the tag search,
 * then whole headers decoded from images built in memory. One table pairs header fields and
 * samples with the status, frame count and data offset expected of them. The remaining tests build
 * images the table cannot express: a foreign chunk ahead of the format, a header cut at each
 * length, a bare tag, and a view larger than 4 GiB. The tests share no state, so they can run in
 * any order.
 */
#include "wav/wav_header.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "tools/wav_builder.hpp"

#if !defined(_WIN32) && UINTPTR_MAX > 0xffffffffU
#include <sys/mman.h>
// Defined only where pointers are wider than 32 bits, because the size of the mapping in the last
// test does not fit a 32-bit size_t.
#define DRAVEL_CAN_MAP_4_GIB 1
#endif

namespace dravel {
namespace {

using testing::Bytes;
using testing::make_wav;
using testing::WavFields;

// The last byte, 0x84, has its top bit set, so a reader that sign-extended its bytes would give a
// wrong value here.
TEST(ByteReaders, AssembleLittleEndianValuesAndRefuseBytesOutsideTheImage) {
  const Bytes image = {0x01, 0x02, 0x03, 0x84};
  EXPECT_EQ(le16_at(image, 0), 0x0201);
  EXPECT_EQ(le16_at(image, 2), 0x8403);
  EXPECT_EQ(le32_at(image, 0), 0x84030201u);
  // A read must fit whole: two bytes from offset 3 would need offset 4, one past the end.
  EXPECT_EQ(le16_at(image, 3), std::nullopt);
  EXPECT_EQ(le32_at(image, 1), std::nullopt);
  EXPECT_EQ(le16_at(image, -1), std::nullopt);
  EXPECT_TRUE(bytes_at(image, 4, 0).empty());
  // Offset plus length would overflow 64 signed bits here, so the bounds check must not rest on
  // that sum.
  EXPECT_TRUE(bytes_at(image, 2, INT64_MAX).empty());
}

// A tag has to start before the last four bytes. In the ten-byte image that means offset 5 at the
// latest, just where the second "data" stands.
TEST(FindTag, FindsTheFirstOccurrenceButNeverOneInTheLastFourBytes) {
  const Bytes image = {'x', 'd', 'a', 't', 'a', 'd', 'a', 't', 'a', 'y'};
  EXPECT_EQ(find_tag(image, "data", 0), 1);
  EXPECT_EQ(find_tag(image, "data", 2), 5);
  EXPECT_EQ(find_tag(image, "data", 6), std::nullopt);

  // Here the tag starts at 2 and the last four bytes are 2 to 5, so it is not found; one byte more
  // moves them to 3 to 6 and it is.
  const Bytes tagAtEnd = {'x', 'x', 'd', 'a', 't', 'a'};
  EXPECT_EQ(find_tag(tagAtEnd, "data", 0), std::nullopt);
  const Bytes oneMore = {'x', 'x', 'd', 'a', 't', 'a', 0};
  EXPECT_EQ(find_tag(oneMore, "data", 0), 2);
  EXPECT_EQ(find_tag(Bytes{'d', 'a', 't', 'a'}, "data", 0), std::nullopt);
}

// One row of the table. The frame count and data offset are compared only when the status is Ok,
// so refused rows leave them 0.
struct HeaderCase {
  const char* name;
  WavFields fields;
  Bytes samples;
  HeaderStatus status;
  std::int32_t frameCount;
  // Counted from the first byte of the image, junk included: six bytes before "RIFF" move it from
  // 44 to 50.
  std::int32_t dataOffset;
};

// A well-formed chunk of 12 bytes: id, a size of 4, and four zero bytes. Its size is right, so a
// refusal comes from where the chunk stands.
Bytes junk_chunk(const char* id) {
  Bytes chunk;
  testing::append_text(chunk, id);
  testing::append_le(chunk, 4, 4);
  testing::append_le(chunk, 0, 4);
  return chunk;
}

// Rows with two faults pin the order of the checks: format tag, channels, bits, then rate. Thus 3
// channels with 4 bits gives BadChannels. Where a "data" inside a LIST is taken, the LIST starts
// at 36 and its text at 44, so that tag's size field is at 48 and its sound at 52; passing over
// the 16-byte LIST gives 60 instead.
std::vector<HeaderCase> header_cases() {
  const Bytes fourBytes = {1, 2, 3, 4};
  return {
      {"canonical 8-bit mono", {}, fourBytes, HeaderStatus::Ok, 4, 44},
      {"junk before RIFF", {.beforeRiff = {'j', 'u', 'n', 'k', 'R', 'I'}}, fourBytes, HeaderStatus::Ok, 4, 50},
      {"16-bit stereo drops a partial frame",
       {.channels = 2, .bitsPerSample = 16},
       Bytes(10, 0),
       HeaderStatus::Ok,
       2,
       44},
      {"rate 0 passes", {.sampleRate = 0}, fourBytes, HeaderStatus::Ok, 4, 44},
      {"highest rate passes", {.sampleRate = 0x7FFFFFFF}, fourBytes, HeaderStatus::Ok, 4, 44},
      {"empty data chunk", {}, {}, HeaderStatus::Ok, 0, 44},
      {"placeholder size 0xFFFFFFFF", {.declaredDataSize = 0xFFFFFFFF}, fourBytes, HeaderStatus::Ok, 4, 44},
      {"placeholder size 0x7FFFF000",
       {.channels = 2, .bitsPerSample = 16, .declaredDataSize = 0x7FFFF000},
       Bytes(9, 0),
       HeaderStatus::Ok,
       2,
       44},
      {"declared size below the data present", {.declaredDataSize = 2}, fourBytes, HeaderStatus::Ok, 2, 44},
      // A "data" in the text of a chunk before the sound: where the sizes lead from chunk
      // to chunk, the data chunk they reach; wherever they do not, the first "data" found.
      {"LIST text holding 'data' is passed over",
       {.chunksBeforeData = {'L', 'I', 'S', 'T', 8, 0, 0, 0, 'd', 'a', 't', 'a', 2, 0, 0, 0}},
       fourBytes,
       HeaderStatus::Ok,
       4,
       60},
      {"LIST of odd size, padded, then another chunk",
       {.chunksBeforeData = {'L', 'I', 'S', 'T', 7,   0,   0,   0, 'd', 'a', 't', 'a', 2,
                             0,   0,   0,   'J', 'U', 'N', 'K', 2, 0,   0,   0,   0,   0}},
       fourBytes,
       HeaderStatus::Ok,
       4,
       70},
      {"LIST whose size leads past the end: its 'data' is taken",
       {.chunksBeforeData = {'L', 'I', 'S', 'T', 100, 0, 0, 0, 'd', 'a', 't', 'a', 2, 0, 0, 0}},
       fourBytes,
       HeaderStatus::Ok,
       2,
       52},
      {"LIST of odd size without its pad byte: its 'data' is taken",
       {.chunksBeforeData = {'L', 'I', 'S', 'T', 7, 0, 0, 0, 'd', 'a', 't', 'a', 2, 0, 0}},
       fourBytes,
       HeaderStatus::Ok,
       11,  // its size's last byte is the real chunk's "d": only the frames present count
       52},
      {"junk between the chunks: the first 'data' is taken",
       {.chunksBeforeData = {'L', 'I', 'S', 'T', 8, 0, 0, 0, 'd', 'a', 't', 'a', 2, 0, 0, 0, 'x', 'x'}},
       fourBytes,
       HeaderStatus::Ok,
       2,
       52},
      {"float", {.formatTag = 3, .bitsPerSample = 32}, fourBytes, HeaderStatus::NotPcm, 0, 0},
      {"ADPCM with 3 channels", {.formatTag = 2, .channels = 3}, fourBytes, HeaderStatus::NotPcm, 0, 0},
      {"extensible with 0 channels", {.formatTag = 0xFFFE, .channels = 0}, fourBytes, HeaderStatus::NotPcm, 0, 0},
      {"0 channels", {.channels = 0}, fourBytes, HeaderStatus::BadChannels, 0, 0},
      {"3 channels with 4 bits", {.channels = 3, .bitsPerSample = 4}, fourBytes, HeaderStatus::BadChannels, 0, 0},
      {"4 bits", {.bitsPerSample = 4}, fourBytes, HeaderStatus::BadBits, 0, 0},
      {"12 bits", {.bitsPerSample = 12}, fourBytes, HeaderStatus::BadBits, 0, 0},
      {"24 bits", {.bitsPerSample = 24}, fourBytes, HeaderStatus::BadBits, 0, 0},
      {"32 bits with rate 2^31",
       {.sampleRate = 0x80000000, .bitsPerSample = 32},
       fourBytes,
       HeaderStatus::BadBits,
       0,
       0},
      {"rate 2^31", {.sampleRate = 0x80000000}, fourBytes, HeaderStatus::BadRate, 0, 0},
      {"rate 0xFFFFFFFF", {.sampleRate = 0xFFFFFFFF}, fourBytes, HeaderStatus::BadRate, 0, 0},
  };
}

TEST(DecodeWavHeader, TableOfHeaders) {
  for (const HeaderCase& c : header_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes image = make_wav(c.fields, c.samples);
    const HeaderScan scan = decode_wav_header(image);
    // An ASSERT leaves the whole test, so a wrong status also keeps the later rows from running.
    ASSERT_EQ(scan.status, c.status);
    if (c.status != HeaderStatus::Ok) continue;
    EXPECT_EQ(scan.format.channels, c.fields.channels);
    // The cast keeps the comparison unsigned on both sides; accepted rates end at 0x7FFFFFFF, so
    // it changes no value.
    EXPECT_EQ(static_cast<std::uint32_t>(scan.format.sampleRate), c.fields.sampleRate);
    EXPECT_EQ(scan.format.bitsPerSample, c.fields.bitsPerSample);
    EXPECT_EQ(scan.format.dataOffset, c.dataOffset);
    EXPECT_EQ(scan.format.frameCount, c.frameCount);
  }
}

// The scan wants "WAVEfmt " as eight adjacent bytes, so even a chunk with a correct size between
// the two words makes it refuse the file.
TEST(DecodeWavHeader, AChunkBetweenWaveAndFmtIsNotAccepted) {
  for (const char* id : {"JUNK", "bext"}) {
    SCOPED_TRACE(id);
    Bytes image;
    testing::append_text(image, "RIFF");
    testing::append_le(image, 100, 4);
    testing::append_text(image, "WAVE");
    const Bytes junk = junk_chunk(id);
    image.insert(image.end(), junk.begin(), junk.end());
    const Bytes rest = make_wav({}, {1, 2, 3, 4});
    // The first 12 bytes, "RIFF", size and "WAVE", are left out; with them the image would hold an
    // unbroken "WAVEfmt " after the junk and be accepted.
    image.insert(image.end(), rest.begin() + 12, rest.end());  // "fmt " onwards
    EXPECT_EQ(decode_wav_header(image).status, HeaderStatus::NoWaveFmt);
  }
}

// The whole header is 44 bytes with no samples, and the loop includes that length, so the last
// step expects Ok. At 40 bytes "data" fills the last four and is not found; at 41 it is found, but
// its size field is incomplete, so both give NoData.
TEST(DecodeWavHeader, EveryCutOfAHeaderIsRefusedWithTheMissingPart) {
  const Bytes whole = make_wav({}, {});
  for (std::size_t length = 0; length <= whole.size(); ++length) {
    SCOPED_TRACE(length);
    const HeaderScan scan = decode_wav_header(testing::first_bytes(whole, length));
    // "RIFF" is found from 5 bytes on; the format fields need the 28 bytes from "WAVEfmt ";
    // "data" needs its size field too, and may not fill the last four bytes.
    const HeaderStatus expected = length < 5    ? HeaderStatus::NoRiff
                                  : length < 36 ? HeaderStatus::NoWaveFmt
                                  : length < 44 ? HeaderStatus::NoData
                                                : HeaderStatus::Ok;
    EXPECT_EQ(scan.status, expected);
  }
}

// The second image is nothing but the tag, which therefore lies in the last four bytes, where the
// search does not accept it.
TEST(DecodeWavHeader, EmptyAndFourByteImagesHaveNoRiff) {
  EXPECT_EQ(decode_wav_header(Bytes{}).status, HeaderStatus::NoRiff);
  EXPECT_EQ(decode_wav_header(Bytes{'R', 'I', 'F', 'F'}).status, HeaderStatus::NoRiff);
}

#ifdef DRAVEL_CAN_MAP_4_GIB
// A view longer than any loaded file, behind a streaming writer's placeholder size: every
// offset and count still fits its 32 bits, counted over the bytes the scan reads.
TEST(DecodeWavHeader, AViewOfMoreThan4GiBKeepsItsCountsWithin32Bits) {
  // Cut to 32 bits this size would be just 4096, so a scan that narrowed the length would count
  // far too few frames.
  constexpr std::size_t kSize = (std::size_t{1} << 32) + 4096;
  // Untouched anonymous pages read as zero and take memory only when used, so the mapping costs
  // little as long as the scan does not walk through the samples.
  void* pages = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (pages == MAP_FAILED) GTEST_SKIP() << "no 4 GiB of address space to map";
  const Bytes header = make_wav({.declaredDataSize = 0xffffffffU}, {});
  std::copy(header.begin(), header.end(), static_cast<std::uint8_t*>(pages));
  const HeaderScan scan = decode_wav_header(ByteView(static_cast<const std::uint8_t*>(pages), kSize));
  // The view points into these pages, so they are released only after the scan; what follows reads
  // just its status and numbers.
  munmap(pages, kSize);
  ASSERT_EQ(scan.status, HeaderStatus::Ok);
  // At 8-bit mono a frame is one byte, so offset and count together end exactly at the 32-bit
  // limit: 2147483647 - 44 = 2147483603 frames.
  EXPECT_EQ(scan.format.frameCount, std::numeric_limits<std::int32_t>::max() - scan.format.dataOffset);
}
#endif

}  // namespace
}  // namespace dravel
