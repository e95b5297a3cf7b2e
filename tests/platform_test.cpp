#include "app/platform.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/binary_runner.hpp"

namespace dravel {
namespace {

using testing::Bytes;
using testing::ScratchDirectory;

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

  testing::fs::resize_file(dir / "in.wav", kShrunk);
  const ByteView image = view_of(loaded.image);
  ASSERT_EQ(image.size(), kSize);
  const Bytes expected = pattern(kShrunk);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image.begin()));
  EXPECT_TRUE(std::all_of(image.begin() + kShrunk, image.end(), [](std::uint8_t byte) { return byte == 0; }));
}

}  // namespace
}  // namespace dravel
