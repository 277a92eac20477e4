#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.hpp"
#include "layout/page_builder.hpp"
#include "layout/widgets.hpp"
#include "support/build_paths.hpp"
#include "support/process.hpp"

namespace ostrel {
namespace {

const std::string kIptvPos = "left:0px;top:0px;width:10px;height:10px;z-index:0;";

std::string iptv(const char* cfg, int seq = 0) { return renderIptvWidget(Json::parse(cfg), kIptvPos, seq); }

TEST(IptvWidget, NoAddressNoFallback) {
  EXPECT_EQ(iptv(R"({"stream_url":"  ","fallback":"ftp://x/y.png"})"),
            "<div class=\"widget\" style=\"" + kIptvPos + "\">IPTV Stream</div>\n");
}

TEST(IptvWidget, ExactElementsAndDeclarations) {
  std::string html = iptv(R"({"url":" https://tv.example/live.m3u8 ","type":"hls","fallback":" HTTPS://img/x.png ","retry":5})", 7);
  std::string head = "<div class=\"widget\" style=\"" + kIptvPos +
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
      {R"({"url":"http://x","retry":50})", "maxR=20,"},
      {R"({"url":"http://x","retry":-1})", "maxR=0,"},
      {R"({"url":"http://x","retry":"7"})", "maxR=3,"},
      // Clamped in full: 2^32+3 and -2^32+3 must not wrap into the range.
      {R"({"url":"http://x","retry":4294967299})", "maxR=20,"},
      {R"({"url":"http://x","retry":-4294967293})", "maxR=0,"},
      {R"({"url":"http://x","retry":1e300})", "maxR=20,"},
      {R"({"url":"http://x","muted":false})", "<video id=\"iptv-0\" loop playsinline>"},
      {R"({"url":"http://x","muted":"no"})", "<video id=\"iptv-0\" muted loop"},
      {R"({"url":"http://x","autoplay":false})", ",ap=false;"},
      {R"({"url":"http://x","fallback":"javascript:alert(1);"})", "fbUrl=\"\","},
      {R"({"stream_url":"http://a","url":"http://b"})", "var url=\"http://a\","},
      {R"({"fallback":"http://f/p.png"})", "var url=\"\",t=\"\",fbUrl=\"http://f/p.png\","},
      {R"({"url":"http://x/</script><script>alert(1)</script>"})",
       R"(var url="http://x/\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e",)"},
      {R"({"url":"http://a\u2028b"})", R"(var url="http://a\u2028b",)"},
  };
  for (const auto& c : cases) EXPECT_NE(iptv(c.cfg).find(c.want), std::string::npos) << c.cfg << "\n" << iptv(c.cfg);
  // Nothing from the settings can close the script element.
  std::string hostile =
      iptv(R"({"url":"http://x/</script><img src=x onerror=alert(1)>","type":"</SCRIPT>","fallback":"http://</script>"})");
  EXPECT_EQ(hostile.find("</script>"), hostile.rfind("</script>"));
}

TEST(IptvWidget, OnlyWebAndRtspAddressesReachTheScript) {
  struct Good { const char* in; const char* want; } good[] = {
      {"http://h/a.m3u8", "http://h/a.m3u8"},
      {"HTTPS://h/live", "HTTPS://h/live"},
      {"  rtsp://cam/1  ", "rtsp://cam/1"},
      {"RTSPS://cam/1", "RTSPS://cam/1"},
  };
  for (const auto& g : good) {
    for (const char* key : {"stream_url", "url"}) {
      Json cfg = {{key, g.in}};
      std::string html = renderIptvWidget(cfg, kIptvPos, 0);
      EXPECT_NE(html.find(std::string("var url=\"") + g.want + "\","), std::string::npos) << key << " " << g.in << "\n" << html;
    }
  }
  const char* bad[] = {
      "javascript:alert(1)", " JavaScript:alert(1)", "vbscript:msgbox(1)", "data:video/mp4;base64,AAAA",
      "file:///etc/passwd", "blob:http://h/1", "ftp://h/a.ts", "//h/live.m3u8", "live.m3u8", "httpx://h/a",
      "http:/h/a", "rtsp:h", "\x01http://h/a",
  };
  for (const char* b : bad) {
    std::string where = std::string("address ") + b;
    // Alone it is no address at all.
    EXPECT_EQ(renderIptvWidget(Json{{"stream_url", b}}, kIptvPos, 0),
              "<div class=\"widget\" style=\"" + kIptvPos + "\">IPTV Stream</div>\n") << where;
    EXPECT_EQ(renderIptvWidget(Json{{"url", b}, {"type", "HLS"}}, kIptvPos, 0),
              "<div class=\"widget\" style=\"" + kIptvPos + "\">IPTV Stream</div>\n") << where;
    // With a fallback the picture shows; with a good url beside it, that plays.
    std::string fb = renderIptvWidget(Json{{"stream_url", b}, {"fallback", "http://f/p.png"}}, kIptvPos, 0);
    EXPECT_NE(fb.find("var url=\"\",t=\"\",fbUrl=\"http://f/p.png\","), std::string::npos) << where << "\n" << fb;
    std::string other = renderIptvWidget(Json{{"stream_url", b}, {"url", "https://h/ok.m3u8"}}, kIptvPos, 0);
    EXPECT_NE(other.find("var url=\"https://h/ok.m3u8\","), std::string::npos) << where << "\n" << other;
    for (const auto& html : {fb, other}) {
      for (const char* m : {"javascript", "JavaScript", "vbscript", "data:", "file:", "blob:", "ftp:", "//h/live", "live.m3u8",
                            "httpx", "http:/h", "rtsp:h"})
        EXPECT_EQ(html.find(m), std::string::npos) << m << " in " << where << "\n" << html;
    }
  }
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

TEST(EnsureHlsJs, BuiltInLibraryIsTheInstalledFileByteForByte) {
  const auto file = std::filesystem::path(OSTREL_SOURCE_DIR) / "node_modules" / "hls.js" / "dist" / "hls.min.js";
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  const std::string bytes = testing::readAll(file);
  auto lib = builtinHlsJs();
  EXPECT_EQ(lib.size(), bytes.size());
  EXPECT_TRUE(lib == bytes);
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
