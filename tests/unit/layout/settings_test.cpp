#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>

#include "layout/settings.hpp"
#include "base/file_url.hpp"
#include "support/process.hpp"

namespace ostrel {
namespace {

TEST(LayoutSettings, GetIntReadsOnlyJsonNumbers) {
  constexpr long long kMax = std::numeric_limits<long long>::max();
  constexpr long long kMin = std::numeric_limits<long long>::min();
  Json cfg = Json::parse(R"({"i":48,"f":48.9,"neg":-3.7,"s":"48","b":true,"n":null,"o":{},"big":1e300,"nbig":-1e300,
                            "huge":9223372036854775807,"min":-9223372036854775808,"u63":9223372036854775808,
                            "u64":18446744073709551615,"over":18446744073709551616,"under":-9223372036854775809,
                            "i33":3000000000,"ni33":-4294967297,"f33":4294967296.9,"nf33":-3000000000.99,
                            "p62":4.611686018427387904e18,"exp":3e9})");
  struct Case { const char* key; long long want; } cases[] = {
      {"i", 48}, {"f", 48}, {"neg", -3}, {"s", 7}, {"b", 7}, {"n", 7}, {"o", 7}, {"missing", 7},
      {"big", kMax}, {"nbig", kMin}, {"huge", kMax}, {"min", kMin},
      // Integers above the signed range arrive as unsigned or as doubles.
      {"u63", kMax}, {"u64", kMax}, {"over", kMax}, {"under", kMin},
      // Past 32 bits nothing saturates or wraps.
      {"i33", 3000000000LL}, {"ni33", -4294967297LL}, {"f33", 4294967296LL}, {"nf33", -3000000000LL},
      {"p62", 1LL << 62}, {"exp", 3000000000LL},
  };
  for (const auto& c : cases) EXPECT_EQ(getInt(cfg, c.key, 7), c.want) << c.key;
  EXPECT_EQ(getInt(Json::array({1}), "i", 9), 9);  // not a map
  EXPECT_EQ(getInt(cfg, "missing", kMin), kMin);   // the fallback is 64-bit too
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

// Values a hostile or careless editor could put where a colour belongs: each
// would add declarations, load from elsewhere, break out of its attribute,
// or is simply not one colour.
const char* const kNotColors[] = {
    "red;position:fixed;inset:0;z-index:99999",
    "red;",
    "red}body{display:none",
    "{}",
    "url(http://evil.example/x.png)",
    "url(#a)",
    "expression(alert(1))",
    "\\72 ed",
    "r\\65 d",
    "red/**/",
    "/*x*/red",
    "'red'",
    "\"red\"",
    "re\nd",
    "red\x01",
    "red\x7f",
    "r\u0435d",  // a Cyrillic e
    "red !important",
    "red!important",
    "red blue",
    "inherit",
    "var(--x)",
    "javascript:alert(1)",
    "#",
    "##abc",
    "#12",
    "#12345",
    "#1234567",
    "#123456789",
    "#abcg",
    "# abc",
    "rgb(1,2,3);x:y",
    "rgb(1,2,3)red",
    "rgb(1,2,3",
    "rgb(1,2,3))",
    "rgb((1,2,3)",
    "rgb(1,2,3)(",
    "rgb()",
    "rgb( )",
    "rgb(1,2)",
    "rgb(1,2,3,4,5)",
    "rgb(1,2,3,)",
    "rgb(,1,2,3)",
    "rgb(1,,2,3)",
    "rgb(1 2,3)",
    "rgb(1,2 3)",
    "rgb(1,2,3/4)",
    "rgb(1 2 / 3)",
    "rgb(1 2 3 4)",
    "rgb(1 2 3 / 4 / 5)",
    "rgb(1,\t2,3)",
    "rgb(1e3,2,3)",
    "rgb(1px,2,3)",
    "rgb(1.,2,3)",
    "rgb(- 1,2,3)",
    "rgb(calc(1),2,3)",
    "rgb(var(--x),2,3)",
    "rgb(1,2,url(x))",
    "rgb (1,2,3)",
    "rgbx(1,2,3)",
    "lab(1 2 3)",
    "(1,2,3)",
};

TEST(LayoutSettings, CssColorAcceptsOnlyAColour) {
  struct Case { const char* in; const char* want; } good[] = {
      {"red", "red"}, {"RED", "RED"}, {"RebeccaPurple", "RebeccaPurple"}, {"lightgoldenrodyellow", "lightgoldenrodyellow"},
      {"grey", "grey"}, {"transparent", "transparent"}, {"Transparent", "Transparent"},
      {"currentColor", "currentColor"}, {"CURRENTCOLOR", "CURRENTCOLOR"},
      {"#abc", "#abc"}, {"#ABCD", "#ABCD"}, {"#a1b2c3", "#a1b2c3"}, {"#a1B2c3D4", "#a1B2c3D4"},
      {"  #123 \n", "#123"}, {"\tred ", "red"},
      {"rgb(1,2,3)", "rgb(1,2,3)"}, {"rgb( 1 , 2 , 3 )", "rgb( 1 , 2 , 3 )"}, {"RGB(255,0,0)", "RGB(255,0,0)"},
      {"rgba(255, 0, 0, 0.5)", "rgba(255, 0, 0, 0.5)"}, {"rgba(255,0,0,.5)", "rgba(255,0,0,.5)"},
      {"rgb(10% 20% 30%)", "rgb(10% 20% 30%)"}, {"rgb(10% 20% 30% / 50%)", "rgb(10% 20% 30% / 50%)"},
      {"rgb(1 2 3/0.5)", "rgb(1 2 3/0.5)"}, {"rgba(+1 2.5 3 / 1)", "rgba(+1 2.5 3 / 1)"},
      {"hsl(120deg, 50%, 50%)", "hsl(120deg, 50%, 50%)"}, {"hsl(120 50% 50%)", "hsl(120 50% 50%)"},
      {"hsla(-120DEG 50% 50% / 0.3)", "hsla(-120DEG 50% 50% / 0.3)"}, {"hsla(120.5, 100%, 25%, 1)", "hsla(120.5, 100%, 25%, 1)"},
  };
  for (const auto& c : good) {
    EXPECT_EQ(cssColorOr(c.in, "#fff"), c.want) << c.in;
    EXPECT_TRUE(isSvgPaint(c.want)) << c.in;  // every colour is a paint too
  }
  for (const char* bad : kNotColors) {
    EXPECT_EQ(cssColorOr(bad, "#fff"), "#fff") << bad;
    EXPECT_FALSE(isCssColor(bad)) << bad;
  }
  EXPECT_EQ(cssColorOr("", "#fff"), "#fff");
  EXPECT_EQ(cssColorOr("   ", ""), "");
  // A colour function long enough to be no plain colour is refused unread.
  EXPECT_EQ(cssColorOr("rgb(" + std::string(80, '1') + ",2,3)", "#fff"), "#fff");
  EXPECT_EQ(cssColorOr("rgb(" + std::string(200, ' ') + "1,2,3)", "#fff"), "#fff");
}

TEST(LayoutSettings, SvgPaintAcceptsColoursNoneAndLocalReferences) {
  struct Case { const char* in; const char* want; } good[] = {
      {"none", "none"}, {"None", "None"}, {"url(#grad1)", "url(#grad1)"}, {" url(#a-b_C9) ", "url(#a-b_C9)"},
      {"#b8ff38", "#b8ff38"}, {"currentColor", "currentColor"}, {"hsl(1 2% 3%)", "hsl(1 2% 3%)"},
  };
  for (const auto& c : good) EXPECT_EQ(svgPaintOr(c.in, "#000"), c.want) << c.in;
  const char* bad[] = {
      "url(javascript:alert(1))",
      "url(#x) red;mask:url(http://evil.example/m.svg)",
      "url(#x) red",
      "url(#x);",
      "url(http://evil.example/p.svg#a)",
      "url(p.svg#a)",
      "url(#)",
      "url('#a')",
      "url(\"#a\")",
      "url( #a )",
      "url(#a.b)",
      "url(#a)x",
      "url(#a",
      "url(#a))",
      "url(#a\\29)",
      "nonered",
  };
  for (const char* b : bad) EXPECT_EQ(svgPaintOr(b, "#000"), "#000") << b;
  for (const char* b : kNotColors) {
    if (std::string_view(b) == "url(#a)") continue;  // a paint, though no CSS colour
    EXPECT_FALSE(isSvgPaint(b)) << b;
  }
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

TEST(FileUrl, DrivePathsAreAbsoluteOnEverySystem) {
  struct Case { const char* in; const char* want; } cases[] = {
      {"C:\\ProgramData\\OstrelPlayer\\cache\\playlist.html", "file:///C:/ProgramData/OstrelPlayer/cache/playlist.html"},
      {"C:\\ProgramData\\.\\Ostrel\\..\\cache\\\\p.html", "file:///C:/ProgramData/cache/p.html"},
      {"C:\\..\\..\\x.html", "file:///C:/x.html"},
      {"C:/a//b/", "file:///C:/a/b"},
      {"C:\\", "file:///C:/"},
      {"c:/a/./b/..", "file:///c:/a"},
      // Bytes that would end the path part of the address are encoded.
      {"C:/m/a#1?.png", "file:///C:/m/a%231%3F.png"},
      {"C:/m/100%.png", "file:///C:/m/100%25.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileUrl(c.in), c.want) << c.in;
}

TEST(FileUrl, ContentVersionIsTheHashPrefix) {
  testing::TempDir scratch("content-version");
  const auto& dir = scratch.path();
  {
    std::ofstream(dir / "abc.txt") << "abc";
    std::ofstream(dir / "empty.txt");
  }
  EXPECT_EQ(contentVersion((dir / "abc.txt").string()), "ba7816bf");  // SHA-256("abc")
  EXPECT_EQ(contentVersion((dir / "empty.txt").string()), "e3b0c442");
  EXPECT_EQ(contentVersion((dir / "missing.txt").string()), "0");
  EXPECT_EQ(contentVersion(dir.string()), "0");
}

}  // namespace
}  // namespace ostrel
