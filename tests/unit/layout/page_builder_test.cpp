#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "layout/page_builder.hpp"
#include "layout/widgets.hpp"
#include "support/process.hpp"

namespace ostrel {
namespace {

LayoutWidget text(const std::string& t, int64_t z, const char* extra = nullptr) {
  LayoutWidget w;
  w.type = "TEXT";
  w.zIndex = z;
  w.configJson = extra ? Json::parse(extra) : Json::object();
  w.configJson["text"] = t;
  return w;
}

LayoutPage page(int64_t order, int64_t duration, std::vector<LayoutWidget> widgets) {
  LayoutPage p;
  p.orderIndex = order;
  p.durationSec = duration;
  p.widgets = std::move(widgets);
  return p;
}

size_t count(const std::string& s, const std::string& sub) {
  size_t n = 0;
  for (size_t p = s.find(sub); p != std::string::npos; p = s.find(sub, p + 1)) ++n;
  return n;
}

TEST(LayoutHtml, HeadIsExact) {
  Layout l;
  l.canvasWidth = 1920;
  l.canvasHeight = 1080;
  std::string html = layoutHtml(l, {});
  const std::string head =
      "<!doctype html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width,height=device-height,initial-scale=1\">\n"
      "<link rel=\"preconnect\" href=\"https://fonts.googleapis.com\">\n"
      "<link rel=\"preconnect\" href=\"https://fonts.gstatic.com\" crossorigin>\n"
      "<link href=\"https://fonts.googleapis.com/css2?family=Bebas+Neue&amp;family=Inter:wght@400;600;700;800&amp;"
      "family=Lato:wght@400;700&amp;family=Montserrat:wght@400;600;700&amp;family=Open+Sans:wght@400;600;700&amp;"
      "family=Oswald:wght@400;600;700&amp;family=Playfair+Display:wght@400;600;700&amp;"
      "family=Poppins:wght@400;600;700&amp;family=Raleway:wght@400;600;700&amp;family=Roboto:wght@400;500;700&amp;"
      "display=swap\" rel=\"stylesheet\">\n"
      "<style>\n"
      "html,body{margin:0;padding:0;background:#000;color:#fff;width:100%;height:100%;overflow:hidden;font-family:Arial,sans-serif;}\n"
      "#canvas{position:relative;transform-origin:top left;}\n"
      ".page{position:absolute;top:0;left:0;width:100%;height:100%;display:none;}\n"
      ".widget{position:absolute;overflow:hidden;}\n"
      ".text-widget{display:flex;align-items:center;justify-content:center;text-align:center;padding:2%;box-sizing:border-box;}\n"
      ".text-widget .tw{max-width:100%;max-height:100%;line-height:1.15;word-break:break-word;white-space:pre-wrap;}\n"
      ".widget video,.widget img{width:100%;height:100%;object-fit:cover;}\n"
      ".widget iframe{width:100%;height:100%;border:0;}\n"
      ".iptv-fallback{width:100%;height:100%;display:flex;align-items:center;justify-content:center;background:#111;color:#888;font-size:18px;text-align:center;}\n"
      "</style>\n</head>\n<body>\n<div id=\"canvas\" style=\"width:1920px;height:1080px;\">\n</div>\n<script>\n";
  EXPECT_EQ(html.substr(0, head.size()), head);
  const std::string tail = "</script>\n</body>\n</html>\n";
  EXPECT_EQ(html.substr(html.size() - tail.size()), tail);
  EXPECT_NE(html.find("var canvasW=1920,canvasH=1080;"), std::string::npos);
}

TEST(LayoutHtml, PagesSortedWidgetsInZOrderRunningNumbers) {
  Layout l;
  l.canvasWidth = 100;
  l.canvasHeight = 50;
  auto iptv = [](int64_t z) {
    LayoutWidget w;
    w.type = "IPTV";
    w.zIndex = z;
    w.configJson = Json::parse(R"({"url":"http://x/s.mp4"})");
    return w;
  };
  l.pages.push_back(page(2, 5, {text("p2", 0), iptv(1)}));
  l.pages.push_back(page(0, 0, {text("z5", 5), text("z1", 1), text("z3", 3)}));
  l.pages.push_back(page(1, -4, {iptv(0)}));
  std::string html = layoutHtml(l, {});
  // Page blocks: order 0 (duration 0 -> 10, visible), 1 (-4 -> 10), 2 (5).
  auto p0 = html.find("<div class=\"page\" data-duration=\"10\" style=\"display:block;\">\n");
  auto p1 = html.find("<div class=\"page\" data-duration=\"10\" style=\"display:none;\">\n");
  auto p2 = html.find("<div class=\"page\" data-duration=\"5\" style=\"display:none;\">\n");
  ASSERT_NE(p0, std::string::npos);
  ASSERT_NE(p1, std::string::npos);
  ASSERT_NE(p2, std::string::npos);
  EXPECT_LT(p0, p1);
  EXPECT_LT(p1, p2);
  EXPECT_EQ(count(html, "display:block;\">"), 1u);
  auto z1 = html.find(">z1<"), z3 = html.find(">z3<"), z5 = html.find(">z5<");
  EXPECT_LT(z1, z3);
  EXPECT_LT(z3, z5);
  EXPECT_NE(html.find("z-index:5;"), std::string::npos);
  // Three widgets on the first page: the next page's widget is number 3,
  // the last page's second widget number 5.
  EXPECT_NE(html.find("id=\"iptv-3\""), std::string::npos);
  EXPECT_NE(html.find("id=\"iptv-5\""), std::string::npos);
  EXPECT_LT(html.find("id=\"iptv-3\""), p2);
  EXPECT_EQ(html.find("id=\"iptv-4\""), std::string::npos);
  // The widget block of each page ends the page.
  EXPECT_NE(html.find("</span></div>\n</div>\n<div class=\"page\""), std::string::npos);
}

TEST(CustomFonts, OneRulePerAssetAndFamilyEscaped) {
  Layout l;
  l.pages.push_back(page(0, 10, {
      text("a", 0, R"({"fontAssetId":"f1","fontFamily":" Brand Sans "})"),
      text("b", 0, R"({"fontAssetId":"f1","fontFamily":"Brand Sans"})"),
      text("c", 0, R"({"fontAssetId":"f1","fontFamily":"O'Brien\\x"})"),
      text("d", 0, R"({"fontAssetId":"f2","fontFamily":"   "})"),
      text("e", 0, R"({"fontAssetId":"missing","fontFamily":"Gone"})"),
      text("f", 0, R"({"fontAssetId":"f3","fontFamily":"</style><script>x</script>"})"),
      text("g", 0, R"({"fontAssetId":"f4","fontFamily":"a\n}body{display:none}"})"),
  }));
  // Drive paths, which are absolute on every system.
  AssetMap assets{{"f1", "C:/cache/fonts/f1.woff2"}, {"f2", "C:/cache/f2.ttf"}, {"f3", "C:/c/it's.ttf"},
                  {"f4", "C:/c/f4.ttf"}, {"empty", ""}};
  EXPECT_EQ(customFontFaceCss(l, assets),
            "@font-face{font-family:'Brand Sans';src:url('file:///C:/cache/fonts/f1.woff2');font-display:block;}\n"
            "@font-face{font-family:'O\\'Brien\\\\x';src:url('file:///C:/cache/fonts/f1.woff2');font-display:block;}\n"
            "@font-face{font-family:'\\3c /style>\\3c script>x\\3c /script>';src:url('file:///C:/c/it\\'s.ttf');font-display:block;}\n"
            "@font-face{font-family:'a\\a }body{display:none}';src:url('file:///C:/c/f4.ttf');font-display:block;}\n");
  Layout none;
  EXPECT_EQ(customFontFaceCss(none, assets), "");
  std::string html = layoutHtml(l, assets);
  EXPECT_NE(html.find("<style>\n@font-face{font-family:'Brand Sans';"), std::string::npos);
  EXPECT_EQ(count(html, "</style>"), 1u);
}

TEST(BuildLayoutHtml, WritesTheFileAndItsFolders) {
  testing::TempDir scratch("build");
  const auto dir = scratch.path() / "out";
  Layout l;
  l.canvasWidth = 10;
  l.canvasHeight = 10;
  l.pages.push_back(page(0, 3, {text("hello", 0)}));
  auto out = dir / "layouts" / "deep" / "L1.html";
  ASSERT_TRUE(buildLayoutHtml(l, {}, out).has_value());
  auto got = readFile(out);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, layoutHtml(l, {}));
  EXPECT_FALSE(std::filesystem::exists(dir / "layouts" / "deep" / "hls.min.js"));
  EXPECT_FALSE(std::filesystem::exists(dir / "layouts" / "deep" / "L1.html.tmp"));
  if (auto mode = testing::fileMode(out)) {
    EXPECT_EQ(*mode, 0644u);
  }
  // Rebuilding replaces the file.
  l.pages[0].widgets[0].configJson["text"] = "again";
  ASSERT_TRUE(buildLayoutHtml(l, {}, out).has_value());
  EXPECT_NE(readFile(out)->find(">again<"), std::string::npos);

  auto nil = buildLayoutHtml(nullptr, {}, out);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().message(), "layout is nil");

  // A folder that cannot be created is the error.
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(writeFileAtomic(dir / "blocker", "x").has_value());
  auto blocked = buildLayoutHtml(l, {}, dir / "blocker" / "x.html");
  EXPECT_FALSE(blocked.has_value());
}

}  // namespace
}  // namespace ostrel
