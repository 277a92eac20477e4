#include <gtest/gtest.h>

#include <string>

#include "base/base64.hpp"

using namespace ostrel;

TEST(Base64Test, EncodesWithPaddingAndDecodesBack) {
  struct Case {
    std::string plain, coded;
  } cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
               {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\x10", 3), "AP8Q"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.plain), c.coded) << c.coded;
    auto back = base64Decode(c.coded);
    ASSERT_TRUE(back) << c.coded;
    EXPECT_EQ(*back, c.plain) << c.coded;
  }
}

TEST(Base64Test, RefusesWhatIsNotPaddedStandardBase64) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zm9v", "=Zm9", "Zm-_", "Zm9v\n", "    Zm9v", "Zm9v    ", " Zm9v   "})
    EXPECT_FALSE(base64Decode(bad)) << bad;
}
