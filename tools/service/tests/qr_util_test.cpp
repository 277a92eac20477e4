#include <gtest/gtest.h>

#include "qr.hpp"
#include "util.hpp"

namespace ostrel::service {
namespace {

TEST(QrTest, VersionFollowsTheLengthAtLevelM) {
  struct Case {
    size_t length;
    int version;
  } cases[] = {{1, 1}, {14, 1}, {15, 2}, {26, 2}, {27, 3}, {42, 3}, {62, 4}, {63, 5}, {122, 7}, {123, 8}, {213, 10}};
  for (const auto& c : cases) {
    auto s = encodeQr(std::string(c.length, 'x'));
    ASSERT_TRUE(s) << c.length;
    EXPECT_EQ(s->version, c.version) << c.length;
    EXPECT_EQ(s->size, c.version * 4 + 17) << c.length;
  }
  EXPECT_FALSE(encodeQr(std::string(214, 'x')));
}

TEST(QrTest, FindersTimingAndDarkModuleAreInPlace) {
  auto s = encodeQr("http://localhost:3000/");
  ASSERT_TRUE(s);
  int n = s->size;
  auto finderAt = [&](int x0, int y0) {
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 7; ++x) {
        int ring = std::max(std::abs(x - 3), std::abs(y - 3));
        if (s->dark[y0 + y][x0 + x] != (ring != 2)) return false;
      }
    return true;
  };
  EXPECT_TRUE(finderAt(0, 0));
  EXPECT_TRUE(finderAt(n - 7, 0));
  EXPECT_TRUE(finderAt(0, n - 7));
  for (int i = 8; i < n - 8; ++i) {
    EXPECT_EQ(s->dark[6][i], i % 2 == 0) << i;
    EXPECT_EQ(s->dark[i][6], i % 2 == 0) << i;
  }
  EXPECT_TRUE(s->dark[n - 8][8]);
  EXPECT_EQ(qrViewBox(*s), "0 0 33 33");
  EXPECT_EQ(qrSvgPath(*s).rfind("M4 4h7v1h-7z", 0), 0u);  // the top finder row, after the quiet zone
}

TEST(QrTest, FormatWordsMatchTheStandardTable) {
  const int expected[8] = {0b101010000010010, 0b101000100100101, 0b101111001111100, 0b101101101001011,
                           0b100010111111001, 0b100000011001110, 0b100111110010111, 0b100101010100000};
  for (int mask = 0; mask < 8; ++mask) EXPECT_EQ(qrFormatBits(mask), expected[mask]) << mask;
}

TEST(QrTest, ReedSolomonOfTheTextbookExample) {
  // "HELLO WORLD" in alphanumeric mode, version 1-M.
  std::vector<unsigned char> data{32, 91, 11, 120, 209, 114, 220, 77, 67, 64, 236, 17, 236, 17, 236, 17};
  std::vector<unsigned char> ecc{196, 35, 39, 119, 235, 215, 231, 226, 93, 23};
  EXPECT_EQ(qrReedSolomon(data, 10), ecc);
}

TEST(UtilTest, Base64RoundTripAndStrictDecoding) {
  for (std::string s : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                        std::string("\x00\xff\x10\x80", 4)})
    EXPECT_EQ(base64Decode(base64Encode(s)), s);
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  for (const char* bad : {"Zm9", "Zm9v YmFy", "Zg=a", "=Zg=", "Zm9v!A==", "Z==="}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(UtilTest, PairingCodesAvoidLookAlikes) {
  for (int i = 0; i < 200; ++i) {
    std::string c = randomPairingCode();
    ASSERT_EQ(c.size(), 6u);
    for (char ch : c) {
      EXPECT_EQ(std::string("01OIL").find(ch), std::string::npos) << c;
      EXPECT_NE(kPairingAlphabet.find(ch), std::string_view::npos) << c;
    }
  }
}

TEST(UtilTest, SafeIdsAndPathSegments) {
  for (const char* ok : {"welcome", "a.b_c-1", "X"}) EXPECT_TRUE(isSafeId(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:d", "a b", "é"}) EXPECT_FALSE(isSafeId(bad)) << bad;
  EXPECT_FALSE(isSafeId(std::string(129, 'a')));
  EXPECT_EQ(pathUnescape("a%20b%2Fc+d"), "a b/c+d");
  EXPECT_FALSE(pathUnescape("a%2"));
  EXPECT_FALSE(pathUnescape("a%zz"));
  EXPECT_EQ(contentTypeForFile("clip.WEBM"), "video/webm");
  EXPECT_EQ(contentTypeForFile("x.unknown"), "application/octet-stream");
}

}  // namespace
}  // namespace ostrel::service
