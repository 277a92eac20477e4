#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.hpp"
#include "layout/page_builder.hpp"
#include "layout/widgets.hpp"
#include "support/process.hpp"

namespace ostrel {
namespace {

const std::string kPos = "left:0px;top:0px;width:10px;height:10px;z-index:0;";

std::string iptv(const char* cfg, int seq = 0) { return renderIptvWidget(Json::parse(cfg), kPos, seq); }

TEST(IptvWidget, NoAddressNoFallback) {
  EXPECT_EQ(iptv(R"({"stream_url":"  ","fallback":"ftp://x/y.png"})"),
            "<div class=\"widget\" style=\"" + kPos + "\">IPTV Stream</div>\n");
}

TEST(IptvWidget, ExactElementsAndDeclarations) {
  std::string html = iptv(R"({"url":" https://tv.example/live.m3u8 ","type":"hls","fallback":" HTTPS://img/x.png ","retry":5})", 7);
  std::string head = "<div class=\"widget\" style=\"" + kPos +
                     "\"><video id=\"iptv-7\" muted loop playsinline></video>"
                     "<div id=\"iptv-fb-7\" class=\"iptv-fallback\" style=\"display:none\">Stream unavailable</div>"
                     "<script>(function(){var v=document.getElementById(\"iptv-7\"),fb=document.getElementById(\"iptv-fb-7\");"
                     "var url=\"https://tv.example/live.m3u8\",t=\"HLS\",fbUrl=\"HTTPS://img/x.png\",maxR=5,ap=true;var n=0;";
  EXPECT_EQ(html.substr(0, head.size()), head);
  std::string tail = "start();})();</script></div>\n";
  ASSERT_GE(html.size(), tail.size());
  EXPECT_EQ(html.substr(html.size() - tail.size()), tail);
  EXPECT_EQ(html.find('\n'), html.size() - 1);  // one line
}

TEST(IptvWidget, SettingsRules) {
  struct Case { const char* cfg; const char* want; } cases[] = {
      {R"({"url":"x","retry":50})", "maxR=20,"},
      {R"({"url":"x","retry":-1})", "maxR=0,"},
      {R"({"url":"x","retry":"7"})", "maxR=3,"},
      // Clamped in full: 2^32+3 and -2^32+3 must not wrap into the range.
      {R"({"url":"x","retry":4294967299})", "maxR=20,"},
      {R"({"url":"x","retry":-4294967293})", "maxR=0,"},
      {R"({"url":"x","retry":1e300})", "maxR=20,"},
      {R"({"url":"x","muted":false})", "<video id=\"iptv-0\" loop playsinline>"},
      {R"({"url":"x","muted":"no"})", "<video id=\"iptv-0\" muted loop"},
      {R"({"url":"x","autoplay":false})", ",ap=false;"},
      {R"({"url":"x","fallback":"javascript:alert(1);"})", "fbUrl=\"\","},
      {R"({"stream_url":"a","url":"b"})", "var url=\"a\","},
      {R"({"fallback":"http://f/p.png"})", "var url=\"\",t=\"\",fbUrl=\"http://f/p.png\","},
      {R"({"url":"</script><script>alert(1)</script>"})",
       R"(var url="\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e",)"},
      {R"({"url":"a\u2028b"})", R"(var url="a\u2028b",)"},
  };
  for (const auto& c : cases) EXPECT_NE(iptv(c.cfg).find(c.want), std::string::npos) << c.cfg << "\n" << iptv(c.cfg);
  // Nothing from the settings can close the script element.
  std::string hostile = iptv(R"({"url":"</script><img src=x onerror=alert(1)>","type":"</SCRIPT>","fallback":"http://</script>"})");
  EXPECT_EQ(hostile.find("</script>"), hostile.rfind("</script>"));
}

using testing::TempDir;

TEST(EnsureHlsJs, PlacesTheBuiltInLibraryAndReplacesAnotherSize) {
  TempDir dir;
  auto lib = builtinHlsJs();
  ASSERT_GT(lib.size(), 100000u);
  EXPECT_NE(lib.find("Hls"), std::string_view::npos);
  ensureHlsJs(dir.path());
  auto file = dir.path() / "hls.min.js";
  auto got = readFile(file);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, lib);
  if (auto mode = testing::fileMode(file)) {
    EXPECT_EQ(*mode, 0644u);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "hls.min.js.tmp"));

  // A truncated copy is replaced; a file of the right size is left alone
  // (compared by size only).
  std::filesystem::resize_file(file, 1000);
  ensureHlsJs(dir.path());
  EXPECT_EQ(*readFile(file), lib);
  std::string same(lib.size(), 'x');
  ASSERT_TRUE(writeFileAtomic(file, same).has_value());
  ensureHlsJs(dir.path());
  EXPECT_EQ(*readFile(file), same);
}

TEST(EnsureHlsJs, ConcurrentCallsLeaveOneWholeFile) {
  TempDir dir;
  std::vector<std::jthread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { ensureHlsJs(dir.path()); });
  ts.clear();
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "hls.min.js"), builtinHlsJs().size());
}

TEST(EnsureHlsJs, AMissingFolderIsSilent) {
  ensureHlsJs("/nonexistent-ostrel-dir/x");  // must not throw or crash
  EXPECT_FALSE(std::filesystem::exists("/nonexistent-ostrel-dir/x/hls.min.js"));
}

TEST(EnsureHlsJs, PlacedExactlyWhenTheLayoutHasAnIptvWidget) {
  TempDir dir;
  struct Case { const char* type; bool want; } cases[] = {{"iptv", true}, {"IPTV", true}, {"Iptv", true},
                                                         {"TEXT", false}, {"iptv2", false}};
  for (const auto& c : cases) {
    auto sub = dir.path() / c.type;
    Layout l;
    l.canvasWidth = 100;
    l.canvasHeight = 100;
    l.pages.resize(2);
    l.pages[1].widgets.resize(2);
    l.pages[1].widgets[0].type = "TEXT";
    l.pages[1].widgets[1].type = c.type;
    l.pages[1].widgets[1].configJson = Json::parse(R"({"url":"http://x/a.m3u8"})");
    ASSERT_TRUE(buildLayoutHtml(l, {}, sub / "page.html").has_value());
    EXPECT_EQ(std::filesystem::exists(sub / "hls.min.js"), c.want) << c.type;
    std::string html = *readFile(sub / "page.html");
    EXPECT_EQ(html.find("<script src=\"hls.min.js\"></script>\n</head>") != std::string::npos, c.want) << c.type;
  }
}

}  // namespace
}  // namespace ostrel
