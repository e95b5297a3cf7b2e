#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/wav_builder.hpp"
#include "wav/wav_header.hpp"

namespace dravel {
namespace {

using testing::Bytes;
using testing::make_wav;

struct PrefixCase {
  const char* name;
  Bytes file;
  std::size_t decidedBy;  // the fewest first bytes that decide the scan
};

Bytes text(const std::string& bytes) { return {bytes.begin(), bytes.end()}; }

Bytes joined(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

std::vector<PrefixCase> prefix_cases() {
  const Bytes samples = testing::noise(64, 3);
  const Bytes canonical = make_wav({}, samples);
  // A "data" in a LIST chunk's text, passed over by the chunk walk, and one whose size
  // leads the walk far past the find.
  const Bytes listed =
      make_wav({.chunksBeforeData = {'L', 'I', 'S', 'T', 8, 0, 0, 0, 'd', 'a', 't', 'a', 2, 0, 0, 0}}, samples);
  const Bytes farList = make_wav(
      {.chunksBeforeData = joined({'L', 'I', 'S', 'T', 40, 0, 0, 0, 'd', 'a', 't', 'a', 2, 0, 0, 0}, Bytes(32, 'x'))},
      samples);
  Bytes noData = canonical;
  noData[36] = 'D';
  return {
      {"canonical", canonical, 44},
      {"stereo 16-bit", make_wav({.channels = 2, .bitsPerSample = 16}, samples), 44},
      {"junk before RIFF", make_wav({.beforeRiff = text("RIFRIFF junk")}, samples), 56},
      {"float, refused on its fields", make_wav({.formatTag = 3, .bitsPerSample = 32}, samples), 36},
      {"LIST holding a 'data'", listed, 60},
      {"LIST holding a 'data', its size leading far", farList, 92},
      // No tag is found in the last four bytes, which need not arrive.
      {"no data chunk", noData, noData.size() - 1},
      // Once the tag is found its fields lie past the end: decided before them.
      {"cut inside the format", testing::first_bytes(canonical, 30), 16},
      {"cut inside the data chunk's header", testing::first_bytes(canonical, 41), 40},
      {"empty", {}, 0},
      // The first "RIFF" is another kind's: the search for "WAVEfmt " starts there.
      {"a RIFF of another kind first", make_wav({.beforeRiff = text("RIFF1234AVI LIST zz")}, samples), 63},
      // No tag starts in the last four bytes.
      {"no RIFF", text(std::string(60, 'R')), 59},
  };
}

void expect_same(const HeaderScan& got, const HeaderScan& want) {
  EXPECT_EQ(got.status, want.status);
  if (want.status != HeaderStatus::Ok) return;
  EXPECT_EQ(got.format.channels, want.format.channels);
  EXPECT_EQ(got.format.sampleRate, want.format.sampleRate);
  EXPECT_EQ(got.format.bitsPerSample, want.format.bitsPerSample);
  EXPECT_EQ(got.format.dataOffset, want.format.dataOffset);
  EXPECT_EQ(got.format.frameCount, want.format.frameCount);
}

// Every prefix either leaves the scan open or gives the whole file's scan, and that scan
// stays the same whatever bytes follow the prefix; the fewest bytes that can decide do.
TEST(HeaderPrefix, DecidesAsTheWholeFileWhateverFollows) {
  const Bytes fillings[] = {Bytes(256, 0), Bytes(256, 0xFF), testing::noise(256, 9),
                            joined(text("dataRIFFWAVEfmt "), Bytes(240, 'd'))};
  for (const PrefixCase& c : prefix_cases()) {
    SCOPED_TRACE(c.name);
    const auto total = static_cast<std::int64_t>(c.file.size());
    std::size_t firstDecided = c.file.size() + 1;
    for (std::size_t known = 0; known <= c.file.size(); ++known) {
      SCOPED_TRACE(known);
      const auto scan = decode_wav_header_prefix({.held = ByteView(c.file.data(), known), .total = total});
      if (!scan) {
        EXPECT_LT(known, c.file.size()) << "the whole file leaves the scan open";
        continue;
      }
      firstDecided = std::min(firstDecided, known);
      expect_same(*scan, decode_wav_header(c.file));
      for (const Bytes& filling : fillings) {
        Bytes other = testing::first_bytes(c.file, known);
        other.insert(other.end(), filling.begin(),
                     filling.begin() + static_cast<std::ptrdiff_t>(c.file.size() - known));
        expect_same(*scan, decode_wav_header(other));
      }
    }
    EXPECT_EQ(firstDecided, c.decidedBy);
  }
}

// Fed in pieces, with the bytes the scan has searched let go after each, the scan decides
// when and as the bytes from the first on do; until "WAVEfmt " is found only a few bytes
// beyond the last piece are held.
TEST(HeaderPrefix, LettingSearchedBytesGoChangesNothing) {
  constexpr std::size_t kPieces[] = {1, 5, 64};
  for (const PrefixCase& c : prefix_cases()) {
    for (const std::size_t piece : kPieces) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const auto total = static_cast<std::int64_t>(c.file.size());
      ArrivingHeader header;
      for (std::size_t arrived = 0; arrived < c.file.size();) {
        const std::size_t next = std::min(c.file.size(), arrived + piece);
        header.held.insert(header.held.end(), c.file.begin() + static_cast<std::ptrdiff_t>(arrived),
                           c.file.begin() + static_cast<std::ptrdiff_t>(next));
        arrived = next;
        let_go_of_searched(header, total);
        SCOPED_TRACE(arrived);
        const HeaderBytes bytes = bytes_of(header, total);
        const auto scan = decode_wav_header_prefix(bytes);
        const auto fromFirst = decode_wav_header_prefix({.held = ByteView(c.file.data(), arrived), .total = total});
        ASSERT_EQ(scan.has_value(), fromFirst.has_value());
        if (scan) expect_same(*scan, *fromFirst);
        if (!wave_fmt_in(bytes)) {
          EXPECT_LE(header.held.size(), piece + 7);
        }
      }
    }
  }
}

}  // namespace
}  // namespace dravel
