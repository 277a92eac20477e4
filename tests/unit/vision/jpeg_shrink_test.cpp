#include "vision/jpeg_shrink.hpp"

#include <gtest/gtest.h>

#include <random>

namespace ostrel::vision {
namespace {

// A picture of the given size: noise of the given strength over a smooth
// gradient, so that its JPEG size follows the noise.
Image picture(int w, int h, int noise, unsigned seed = 7) {
  Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> n(-noise, noise);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.rgba[(static_cast<size_t>(y) * w + x) * 4];
      const int base[3] = {x * 255 / w, y * 255 / h, (x + y) * 255 / (w + h)};
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(std::clamp(base[c] + (noise ? n(rng) : 0), 0, 255));
      p[3] = 255;
    }
  }
  return img;
}

std::string jpeg(const Image& img, int quality) {
  auto j = encodeJpeg(img, quality);
  EXPECT_TRUE(j);
  return j.value_or("");
}

TEST(HalveImage, AveragesEachTwoByTwoBlockOnSixteenBitChannelsAndDropsTheOddEdge) {
  // 5x3: the result is 2x1; the last column and row are dropped.
  Image src{5, 3, std::vector<uint8_t>(5 * 3 * 4, 0)};
  auto set = [&](int x, int y, std::array<uint8_t, 4> v) {
    std::copy(v.begin(), v.end(), src.rgba.begin() + (y * 5 + x) * 4);
  };
  // Block 0: channel sums 1019, 4, 0 and 1020. Widened to 16 bits
  // (v*257) and shifted right by 2, then back to 8 bits: 255, 1, 0, 255.
  // An 8-bit average would give 254 for the first.
  set(0, 0, {255, 1, 0, 255});
  set(1, 0, {255, 1, 0, 255});
  set(0, 1, {255, 1, 0, 255});
  set(1, 1, {254, 1, 0, 255});
  // Block 1: 10, 20, 30, 40 in red: sum 100 -> 25.
  set(2, 0, {10, 0, 0, 0});
  set(3, 0, {20, 0, 0, 0});
  set(2, 1, {30, 0, 0, 0});
  set(3, 1, {40, 0, 0, 0});
  // The dropped column and row, which must not count.
  for (int y = 0; y < 3; ++y) set(4, y, {200, 200, 200, 200});
  for (int x = 0; x < 5; ++x) set(x, 2, {200, 200, 200, 200});

  Image out = halveImage(src);
  ASSERT_EQ(out.width, 2);
  ASSERT_EQ(out.height, 1);
  EXPECT_EQ(out.rgba, (std::vector<uint8_t>{255, 1, 0, 255, 25, 0, 0, 0}));

  EXPECT_EQ(halveImage(Image{1, 7, std::vector<uint8_t>(28, 9)}).width, 0);
}

TEST(ShrinkJpeg, NarrowPictureUnderTheSizeLimitIsUnchanged) {
  const std::string in = jpeg(picture(1280, 720, 40), 90);
  ASSERT_GT(in.size(), 100000u);
  ASSERT_LE(in.size(), kShrinkBytes);
  EXPECT_EQ(shrinkJpegIfNeeded(in), in);
}

TEST(ShrinkJpeg, WidePictureIsHalvedUntilNarrowEnoughAndEncodedAtEighty) {
  const Image src = picture(3840, 2160, 0);
  const std::string in = jpeg(src, 85);
  ASSERT_LE(in.size(), kShrinkBytes);  // small in bytes, still too wide
  const std::string out = shrinkJpegIfNeeded(in);
  auto size = jpegSize(out);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (std::pair{960, 540}));
  // Two halvings of what was decoded, at quality 80.
  EXPECT_EQ(out, jpeg(halveImage(halveImage(*decodeJpeg(in))), 80));
}

TEST(ShrinkJpeg, LargeNarrowPictureIsReencodedAtTheFirstQualityThatFits) {
  const std::string in = jpeg(picture(1200, 1600, 120), 100);
  ASSERT_GT(in.size(), 2'000'000u);
  const std::string out = shrinkJpegIfNeeded(in);
  const Image decoded = *decodeJpeg(in);
  std::string expected;
  for (int q : {80, 60, 45}) {
    expected = jpeg(decoded, q);
    if (expected.size() <= kShrinkBytes) break;
  }
  EXPECT_EQ(out, expected);
  EXPECT_EQ(*jpegSize(out), (std::pair{1200, 1600}));
  EXPECT_LT(out.size(), in.size());
}

TEST(ShrinkJpeg, DataThatIsNotAJpegIsReturnedAsItCame) {
  std::mt19937 rng(3);
  for (size_t n : {size_t{0}, size_t{50}, size_t{900'000}}) {
    std::string junk(n, '\0');
    for (auto& c : junk) c = static_cast<char>(rng());
    EXPECT_EQ(shrinkJpegIfNeeded(junk), junk) << n << " bytes";
  }
  // A real picture cut short: its header still reads, the picture does not.
  const std::string wide = jpeg(picture(2000, 1000, 30), 90);
  const std::string cut = wide.substr(0, wide.size() / 2);
  EXPECT_EQ(shrinkJpegIfNeeded(cut), cut);
}

// A header that claims more than its data holds: 65000x65000 pixels (16 GB
// decoded) on a picture of a few kilobytes. It is passed on untouched,
// without decoding it.
TEST(ShrinkJpeg, PictureThatLiesAboutItsSizeIsNotDecoded) {
  std::string liar = jpeg(picture(64, 48, 10), 90);
  const size_t sof = liar.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  for (size_t at : {sof + 5, sof + 7}) {  // height, then width, big-endian
    liar[at] = static_cast<char>(0xFD);
    liar[at + 1] = static_cast<char>(0xE8);
  }
  auto claimed = jpegSize(liar);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(*claimed, (std::pair{65000, 65000}));
  EXPECT_FALSE(decodeJpeg(liar));
  EXPECT_EQ(shrinkJpegIfNeeded(liar), liar);
}

}  // namespace
}  // namespace ostrel::vision
