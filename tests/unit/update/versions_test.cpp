#include <gtest/gtest.h>

#include "update/versions.hpp"

using namespace ostrel;

TEST(Versions, Compare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"0.2.119", "0.2.99", 1},  // numbers, not text
      {"1", "1.0.0", 0},         // missing parts count as 0
      {"1.2", "1.2.0", 0},
      {"0.10", "0.9", 1},
      {"1.2.beta", "1.2.rc", -1},  // text parts compare as bytes
      {"1.01", "1.1", 0},          // leading zeros allowed
      {"+1.0", "1", 0},            // a sign is part of a decimal number
      {"-1", "0", -1},
      {"1.2.3", "1.2.3", 0},
      {"2.0", "10.0", -1},
      {"1..2", "1.0.2", -1},  // an empty part is not a number: "" < "0"
      {"1.x", "1.10", 1},     // "x" > "10" as bytes
      {"99999999999999999999", "2", 1},  // too big for a number: compared as text, "9" > "2"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(compareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Versions, SanitizeKeepsOnlyFileNameSafeCharacters) {
  EXPECT_EQ(sanitizeVersion("../1.2 beta"), "..1.2beta");
  EXPECT_EQ(sanitizeVersion("1.4.0-rc_1"), "1.4.0-rc_1");
  EXPECT_EQ(sanitizeVersion("a/b\\c:d"), "abcd");
  EXPECT_EQ(sanitizeVersion(""), "new");
  EXPECT_EQ(sanitizeVersion("/ \\:*?"), "new");
}

TEST(Versions, HashModIsFnv1aAndSpreadsFirstChecks) {
  // FNV-1a reference values: "" is the offset basis, "a" is 0xe40c292c.
  EXPECT_EQ(hashMod("", 0xffffffffu), 2166136261u % 0xffffffffu);
  EXPECT_EQ(hashMod("a", 0xffffffffu), 0xe40c292cu % 0xffffffffu);
  EXPECT_EQ(hashMod("foobar", 0xffffffffu), 0xbf9cf968u);
  EXPECT_EQ(hashMod("anything", 0), 0u);
  for (const char* id : {"", "device-1", "7f3c2a", "a much longer device identifier"}) {
    uint32_t h = hashMod(id, 90);
    EXPECT_LT(h, 90u) << id;
    EXPECT_EQ(h, hashMod(id, 90)) << id;
  }
}
