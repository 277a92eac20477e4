#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "qr.hpp"
#include "util.hpp"

namespace ostrel::service {
namespace {

TEST(QrTest, VersionFollowsTheLengthAtLevelM) {
  struct Case {
    size_t length;
    int version;
  } cases[] = {{0, 1}, {1, 1}, {14, 1}, {15, 2}, {26, 2}, {27, 3}, {42, 3}, {62, 4}, {63, 5}, {122, 7}, {123, 8}, {213, 10}};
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

// The 15-bit format words of level M for masks 0 to 7, as the standard lists them.
constexpr int kLevelMFormatWords[8] = {0b101010000010010, 0b101000100100101, 0b101111001111100, 0b101101101001011,
                                       0b100010111111001, 0b100000011001110, 0b100111110010111, 0b100101010100000};

// The format word of a symbol, read from each of its two copies.
std::pair<int, int> formatWords(const QrSymbol& s) {
  int n = s.size;
  auto bit = [&](int x, int y) { return s.dark[y][x] ? 1 : 0; };
  int first = 0, second = 0;
  for (int i = 0; i <= 5; ++i) first |= bit(8, i) << i;
  first |= bit(8, 7) << 6;
  first |= bit(8, 8) << 7;
  first |= bit(7, 8) << 8;
  for (int i = 9; i < 15; ++i) first |= bit(14 - i, 8) << i;
  for (int i = 0; i < 8; ++i) second |= bit(n - 1 - i, 8) << i;
  for (int i = 8; i < 15; ++i) second |= bit(8, n - 15 + i) << i;
  return {first, second};
}

TEST(QrTest, SymbolsCarryALevelMFormatWordInBothCopies) {
  for (const std::string& text : {std::string(), std::string("A"), std::string("HELLO WORLD"),
                                  std::string("http://localhost:3000/"), std::string(100, 'x'), std::string(213, 'z')}) {
    auto s = encodeQr(text);
    ASSERT_TRUE(s) << text.size();
    auto [first, second] = formatWords(*s);
    EXPECT_EQ(first, second) << text.size();
    EXPECT_NE(std::find(std::begin(kLevelMFormatWords), std::end(kLevelMFormatWords), first),
              std::end(kLevelMFormatWords))
        << text.size() << ": " << std::bitset<15>(static_cast<unsigned>(first));
  }
}

// Symbols are checked by a real reader: zbarimg, from an image written here.
class QrReaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(std::system("command -v zbarimg >/dev/null 2>&1"), 0)
        << "zbarimg is not installed; these tests read the symbols back with it (Debian package zbar-tools)";
    static std::atomic<int> counter{0};
    dir = std::filesystem::temp_directory_path() /
          ("ostrel-qr-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // A binary PGM: black modules, scale pixels each, inside a white quiet zone of 4 modules.
  std::filesystem::path writeImage(const QrSymbol& s, const std::string& name, int scale = 4) {
    int side = (s.size + 8) * scale;
    std::string pixels(static_cast<size_t>(side) * static_cast<size_t>(side), '\xff');
    for (int y = 0; y < s.size; ++y)
      for (int x = 0; x < s.size; ++x) {
        if (!s.dark[y][x]) continue;
        for (int dy = 0; dy < scale; ++dy)
          for (int dx = 0; dx < scale; ++dx)
            pixels[static_cast<size_t>((y + 4) * scale + dy) * static_cast<size_t>(side) +
                   static_cast<size_t>((x + 4) * scale + dx)] = '\0';
      }
    auto file = dir / (name + ".pgm");
    std::ofstream out(file, std::ios::binary);
    out << "P5\n" << side << " " << side << "\n255\n" << pixels;
    EXPECT_TRUE(out.good()) << file;
    return file;
  }

  // What zbarimg reads from the image: the symbol's text, or "" and a failure.
  static std::string read(const std::filesystem::path& file) {
    std::string command = "zbarimg --raw -q --nodbus '" + file.string() + "'";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
      ADD_FAILURE() << "could not run " << command;
      return {};
    }
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int status = ::pclose(p);
    EXPECT_EQ(status, 0) << command << " found no symbol";
    // One line per symbol read.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::filesystem::path dir;
};

TEST_F(QrReaderTest, ReaderDecodesExactlyTheText) {
  std::string longest;
  while (longest.size() < 213) longest += "signage-" + std::to_string(longest.size()) + "/";
  longest.resize(213);
  struct Case {
    std::string name, text;
  } cases[] = {
      {"pairing-code", "K7M2QX"},
      {"url", "http://192.168.1.20:3000/player/pair?code=K7M2QX&lang=en"},
      {"utf8", "Grüße aus Zürich – 東京駅 ✓"},
      {"longest", longest},
  };
  for (const auto& c : cases) {
    auto s = encodeQr(c.text);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(read(writeImage(*s, c.name)), c.text) << c.name << ", version " << s->version;
  }
}

TEST_F(QrReaderTest, ErrorCorrectionRepairsDamagedModules) {
  const std::string text = "http://localhost:3000/media-files/welcome.png";
  auto s = encodeQr(text);
  ASSERT_TRUE(s);
  ASSERT_GE(s->version, 3);
  // A 3x3 patch in the data area next to the bottom-right corner, clear of the
  // finder, timing and alignment patterns, turned inside out.
  for (int y = s->size - 3; y < s->size; ++y)
    for (int x = s->size - 3; x < s->size; ++x) s->dark[y][x] = !s->dark[y][x];
  EXPECT_EQ(read(writeImage(*s, "damaged")), text);
}

TEST(UtilTest, Base64RoundTripAndStrictDecoding) {
  for (std::string s : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                        std::string("\x00\xff\x10\x80", 4)})
    EXPECT_EQ(base64Decode(base64Encode(s)), s);
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  for (const char* bad : {"Zm9", "Zm9v YmFy", "Zg=a", "=Zg=", "Zm9v!A==", "Z==="}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(UtilTest, Base64MatchesTheStandardVectors) {
  // RFC 4648, section 10: every padding case, in both directions.
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.plain), c.encoded) << c.plain;
    EXPECT_EQ(base64Decode(c.encoded), c.plain) << c.encoded;
  }
}

TEST(UtilTest, Base64RoundTripsEveryByteAndLongTexts) {
  std::string every;
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  EXPECT_EQ(base64Decode(base64Encode(every)), every);
  // Sizes around the pieces long texts are coded in, and well past them.
  uint32_t state = 12345;
  for (size_t size : {49151u, 49152u, 49153u, 65536u, 200001u}) {
    std::string data(size, '\0');
    for (auto& ch : data) {
      state = state * 1664525u + 1013904223u;
      ch = static_cast<char>(state >> 24);
    }
    std::string encoded = base64Encode(data);
    EXPECT_EQ(encoded.size(), (size + 2) / 3 * 4) << size;
    EXPECT_GE(encoded.find('='), encoded.size() - 2) << size;  // padding only at the end
    EXPECT_EQ(base64Decode(encoded), data) << size;
  }
}

TEST(UtilTest, Base64RejectsWhatALenientDecoderWouldTake) {
  const std::string bad[] = {
      "    Zm9v", "Zm9v    ", "\tZm9vYg=", "Zm9vYm\r\n", "Zg==Zg==", "Zm9v-A==", "====", "A===", "Zg=",
      std::string("Zm\0v", 4), "Zm9v\xff\xff\xff\xff", "Zm9v_A==",
  };
  for (const auto& b : bad) EXPECT_FALSE(base64Decode(b)) << b;
}

TEST(UtilTest, ConstantTimeEqualsComparesWholeTexts) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"k3y-for-tests", "k3y-for-tests", true},
      {"k3y-for-tests", "k3y-for-testS", false},
      {"k3y-for-tests", "K3y-for-tests", false},
      {"k3y-for-tests", "k3y-for-test", false},
      {"", "k", false},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constantTimeEquals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(constantTimeEquals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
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
