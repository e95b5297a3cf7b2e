/*
 * Checks load_file_image on files written to a scratch directory: the image must match the file as
 * loaded and stay readable if the file shrinks afterwards. Each test writes a known pattern and
 * reads the image through view_of while the LoadedFile is still alive. The last one feeds such an
 * image to the split conversion and compares the result with a conversion of an ordinary buffer.
 */
#include "app/platform.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "dsp/chunked_resampler.hpp"
#include "tests/binary_runner.hpp"
#include "tools/wav_builder.hpp"
#include "wav/wav_header.hpp"

namespace dravel {
namespace {

using testing::Bytes;
using testing::ScratchDirectory;

// Values run from 1 to 251 and repeat, so byte 250 is 251 and byte 251 is 1 again. Zero never
// occurs, which lets the shrinking tests tell lost bytes from bytes of the file.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251 + 1);
  return bytes;
}

TEST(LoadFileImage, HoldsExactlyTheFileAndAnEmptyFileAsAnEmptyImage) {
  const ScratchDirectory dir;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{300001}}) {
    SCOPED_TRACE(size);
    testing::write_file(dir / "in.wav", pattern(size));
    const LoadedFile loaded = load_file_image((dir / "in.wav").string());
    ASSERT_EQ(loaded.status, LoadStatus::Ok);
    const ByteView image = view_of(loaded.image);
    const Bytes expected = pattern(size);
    // The four-iterator form compares lengths too, so an image with extra or missing bytes fails
    // here.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), expected.begin(), expected.end()));
  }
}

TEST(LoadFileImage, BytesAFileNoLongerHoldsAfterShrinkingReadAsZero) {
  const ScratchDirectory dir;
  constexpr std::size_t kSize = 1 << 20;
  constexpr std::size_t kShrunk = 100000;
  testing::write_file(dir / "in.wav", pattern(kSize));
  const LoadedFile loaded = load_file_image((dir / "in.wav").string());
  ASSERT_EQ(loaded.status, LoadStatus::Ok);

  const ByteView image = view_of(loaded.image);
  ASSERT_EQ(image.size(), kSize);
#ifdef _WIN32
  // Windows refuses to shrink a file while a view of it is mapped: the image stays whole.
  std::error_code refused;
  testing::fs::resize_file(dir / "in.wav", kShrunk, refused);
  EXPECT_TRUE(refused);
  const Bytes whole = pattern(kSize);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), whole.begin(), whole.end()));
#else
  testing::fs::resize_file(dir / "in.wav", kShrunk);
  const Bytes expected = pattern(kShrunk);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image.begin()));
  // 100000 is no multiple of 4096, so with pages of that size the range covers the rest of a
  // partly filled page as well as whole pages past the new end.
  EXPECT_TRUE(std::all_of(image.begin() + kShrunk, image.end(), [](std::uint8_t byte) { return byte == 0; }));
#endif
}

// The conversion threads touch the input too: a page the file no longer holds must read
// as zeros there as well, not end the run.
TEST(LoadFileImage, BytesAFileNoLongerHoldsReadAsZeroOnConversionThreads) {
  const ScratchDirectory dir;
  constexpr std::size_t kSampleBytes = std::size_t{1} << 22;
  const testing::WavFields fields{.channels = 2, .sampleRate = 44100, .bitsPerSample = 16};
  Bytes wav = testing::make_wav(fields, pattern(kSampleBytes));
  testing::write_file(dir / "in.wav", wav);
  LoadedFile loaded = load_file_image((dir / "in.wav").string());
  ASSERT_EQ(loaded.status, LoadStatus::Ok);
  // The header is decoded before the file is cut, so frameCount still describes all 1048576 frames
  // and the conversion reaches into the part that is gone.
  const HeaderScan scan = decode_wav_header(view_of(loaded.image));
  ASSERT_EQ(scan.status, HeaderStatus::Ok);

  const std::size_t shrunk = wav.size() / 3;
#ifdef _WIN32
  // Windows refuses to shrink a file while a view of it is mapped: every byte stays.
  std::error_code refused;
  testing::fs::resize_file(dir / "in.wav", shrunk, refused);
  EXPECT_TRUE(refused);
#else
  testing::fs::resize_file(dir / "in.wav", shrunk);
  // The copy in memory gets the same zeros, so it stays the reference for what the image should
  // read as.
  std::fill(wav.begin() + static_cast<std::ptrdiff_t>(shrunk), wav.end(), std::uint8_t{0});
#endif
  std::vector<std::int8_t> expected(static_cast<std::size_t>(*output_length_for(scan.format.frameCount, 44100)));
  resample_to_stream(wav, scan.format, expected);

  std::vector<std::int8_t> converted(expected.size());
  resample_to_stream_in_pieces(view_of(loaded.image), scan.format, converted, 4);
  EXPECT_EQ(converted, expected);
}

}  // namespace
}  // namespace dravel
