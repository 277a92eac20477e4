#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "layout/settings.hpp"
#include "render/file_url.hpp"

namespace ostrel {
namespace {

TEST(LayoutSettings, GetIntReadsOnlyJsonNumbers) {
  Json cfg = Json::parse(R"({"i":48,"f":48.9,"neg":-3.7,"s":"48","b":true,"n":null,"o":{},"big":1e300,"nbig":-1e300,
                            "huge":9223372036854775807})");
  struct Case { const char* key; int want; } cases[] = {
      {"i", 48}, {"f", 48}, {"neg", -3}, {"s", 7}, {"b", 7}, {"n", 7}, {"o", 7}, {"missing", 7},
      {"big", 2147483647}, {"nbig", -2147483647 - 1}, {"huge", 2147483647},
  };
  for (const auto& c : cases) EXPECT_EQ(getInt(cfg, c.key, 7), c.want) << c.key;
  EXPECT_EQ(getInt(Json::array({1}), "i", 9), 9);  // not a map
}

TEST(LayoutSettings, FloatStringAndBooleanRules) {
  Json cfg = Json::parse(R"({"f":0.25,"i":3,"s":"0.5","t":true,"sf":"true","str":"x","num":5})");
  EXPECT_DOUBLE_EQ(cfgFloat(cfg, "f", 1), 0.25);
  EXPECT_DOUBLE_EQ(cfgFloat(cfg, "i", 1), 3);
  EXPECT_DOUBLE_EQ(cfgFloat(cfg, "s", 1), 1);
  EXPECT_TRUE(cfgBool(cfg, "t", false));
  EXPECT_FALSE(cfgBool(cfg, "sf", false));  // a string is not a boolean
  EXPECT_TRUE(cfgBool(cfg, "sf", true));
  EXPECT_EQ(cfgString(cfg, "str"), "x");
  EXPECT_EQ(cfgString(cfg, "num"), "");
  EXPECT_EQ(firstNonEmpty(Json::parse(R"({"a":"  ","b":5,"c":" z "})"), {"a", "b", "c"}), "z");
}

TEST(LayoutSettings, HtmlEscapeChangesOnlyFiveCharacters) {
  EXPECT_EQ(htmlEscape("a&b<c>d\"e'f\u00e9/="), "a&amp;b&lt;c&gt;d&#34;e&#39;f\u00e9/=");
}

TEST(LayoutSettings, SafeCssFontFamilyKeepsTheAllowedCharacters) {
  EXPECT_EQ(safeCssFontFamily("Open Sans;color:red(), \"My_Font-2\", 'x'"), "Open Sanscolorred, \"My_Font-2\", 'x'");
  EXPECT_EQ(safeCssFontFamily("Caf\u00e9 <b>"), "Caf b");
}

TEST(LayoutSettings, SafeCssColor) {
  struct Case { const char* in; const char* want; } cases[] = {
      {"#ABC", "#ABC"}, {" #a1b2c3 ", "#a1b2c3"}, {"red", "#fff"}, {"#12345", "#fff"},
      {"#abcg", "#fff"}, {"#1234567", "#fff"}, {"", "#fff"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeCSSColor(c.in, "#fff"), c.want) << c.in;
}

TEST(LayoutSettings, VideoPaths) {
  for (const char* p : {"a.mp4", "A.MOV", "x.webm", "y.m4v", "z.MKV"}) EXPECT_TRUE(isVideoPath(p)) << p;
  for (const char* p : {"a.jpg", "a.bin", "mp4", "a.mp4.png"}) EXPECT_FALSE(isVideoPath(p)) << p;
}

TEST(LayoutSettings, ScriptStringLiteralCannotEndTheScript) {
  EXPECT_EQ(scriptStringLiteral("</script><b>&"), R"("\u003c/script\u003e\u003cb\u003e\u0026")");
  EXPECT_EQ(scriptStringLiteral("a\u2028b\u2029c"), R"("a\u2028b\u2029c")");
  EXPECT_EQ(scriptStringLiteral("q\"\\\n"), R"("q\"\\\n")");
  EXPECT_EQ(scriptStringLiteral("bad\xff"), "\"\"");
}

TEST(LayoutSettings, ShortestNumber) {
  struct Case { double v; const char* want; } cases[] = {
      {12, "12"}, {1.5, "1.5"}, {-0.25, "-0.25"}, {0.1, "0.1"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"},
      {0.0001, "0.0001"}, {0.00001, "1e-5"}, {1.5e-7, "1.5e-7"}, {123456.789, "123456.789"}, {0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortestNumber(c.v), c.want) << c.v;
}

TEST(FileUrl, AbsolutePathsAndDrivePaths) {
  EXPECT_EQ(fileUrl("/var/cache/a b.png"), "file:///var/cache/a b.png");
  EXPECT_EQ(fileUrl("C:\\ProgramData\\OstrelPlayer\\cache\\playlist.html"),
            "file:///C:/ProgramData/OstrelPlayer/cache/playlist.html");
  EXPECT_EQ(fileUrl("rel/x.html"), "file://" + (std::filesystem::current_path() / "rel/x.html").string());
  // Bytes that would end the path part of the address are encoded.
  EXPECT_EQ(fileUrl("/m/a#1?.png"), "file:///m/a%231%3F.png");
  EXPECT_EQ(fileUrl("/m/100%.png"), "file:///m/100%25.png");
}

TEST(FileUrl, ContentVersionIsTheHashPrefix) {
  auto dir = std::filesystem::temp_directory_path() / ("ostrel-cv-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "abc.txt") << "abc";
    std::ofstream(dir / "empty.txt");
  }
  EXPECT_EQ(contentVersion((dir / "abc.txt").string()), "ba7816bf");  // SHA-256("abc")
  EXPECT_EQ(contentVersion((dir / "empty.txt").string()), "e3b0c442");
  EXPECT_EQ(contentVersion((dir / "missing.txt").string()), "0");
  EXPECT_EQ(contentVersion(dir.string()), "0");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel
