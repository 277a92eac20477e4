#include <gtest/gtest.h>

#include "layout/widgets.hpp"

namespace ostrel {
namespace {

LayoutWidget widget(const std::string& type, const char* cfg) {
  LayoutWidget w;
  w.type = type;
  w.x = 10;
  w.y = 20;
  w.width = 300;
  w.height = 100;
  w.zIndex = 2;
  w.configJson = Json::parse(cfg);
  return w;
}

const std::string kWidgetPos = "left:10px;top:20px;width:300px;height:100px;z-index:2;";

TEST(RenderWidget, TextExactMarkup) {
  auto html = renderWidget(widget("text", R"({"text":"Hi <b>&\nthere","fontSize":48.9,"fontFamily":"Open Sans;x:y();",
      "align":"left","bold":true,"italic":true,"underline":true,"background":"#123"})"), {}, 0);
  EXPECT_EQ(html, "<div class=\"widget text-widget\" style=\"" + kWidgetPos +
                      "color:#ffffff;font-size:48px;font-family:Open Sansxy;justify-content:flex-start;text-align:left;"
                      "font-weight:bold;font-style:italic;text-decoration:underline;background:#123;\">"
                      "<span class=\"tw\">Hi &lt;b&gt;&amp;\nthere</span></div>\n");
}

TEST(RenderWidget, TextDefaultsAndAlignment) {
  struct Case { const char* cfg; const char* styleTail; } cases[] = {
      {R"({})", "color:#ffffff;font-size:32px;justify-content:center;text-align:center;"},
      {R"({"color":"","fontSize":"48"})", "color:#ffffff;font-size:32px;justify-content:center;text-align:center;"},
      {R"({"align":"right","color":"red","bold":"yes"})", "color:red;font-size:32px;justify-content:flex-end;text-align:right;"},
      {R"({"align":"Left"})", "color:#ffffff;font-size:32px;justify-content:center;text-align:center;"},
      // Anything but a colour gives the default; it cannot leave the attribute.
      {R"({"color":"\"><x"})", "color:#ffffff;font-size:32px;justify-content:center;text-align:center;"},
      {R"({"color":" RGBA(1, 2, 3, .5) ","background":"  "})",
       "color:RGBA(1, 2, 3, .5);font-size:32px;justify-content:center;text-align:center;"},
      {R"({"background":"red;position:fixed"})", "color:#ffffff;font-size:32px;justify-content:center;text-align:center;"},
      // Sizes past 32 bits are written as given, not saturated or wrapped.
      {R"({"fontSize":3000000000})", "color:#ffffff;font-size:3000000000px;justify-content:center;text-align:center;"},
      {R"({"fontSize":-4294967296.7})", "color:#ffffff;font-size:-4294967296px;justify-content:center;text-align:center;"},
      {R"({"fontSize":1e30})", "color:#ffffff;font-size:9223372036854775807px;justify-content:center;text-align:center;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renderWidget(widget("TEXT", c.cfg), {}, 0),
              "<div class=\"widget text-widget\" style=\"" + kWidgetPos + c.styleTail + "\"><span class=\"tw\"></span></div>\n")
        << c.cfg;
  }
}

TEST(RenderWidget, Clock) {
  EXPECT_EQ(renderWidget(widget("Clock", R"({})"), {}, 0),
            "<div class=\"widget\" style=\"" + kWidgetPos + "font-size:32px;\" data-clock-format=\"HH:mm\" data-clock-tz=\"\"></div>\n");
  EXPECT_EQ(renderWidget(widget("CLOCK", R"({"format":"HH:mm:ss","fontSize":20,"color":"#0f0","fontFamily":"Inter!",
      "timezone":"Europe/Berlin\""})"), {}, 0),
            "<div class=\"widget\" style=\"" + kWidgetPos +
                "font-size:20px;color:#0f0;font-family:Inter;\" data-clock-format=\"HH:mm:ss\" "
                "data-clock-tz=\"Europe/Berlin&#34;\"></div>\n");
  EXPECT_EQ(renderWidget(widget("CLOCK", R"({"fontSize":4294967344})"), {}, 0),
            "<div class=\"widget\" style=\"" + kWidgetPos +
                "font-size:4294967344px;\" data-clock-format=\"HH:mm\" data-clock-tz=\"\"></div>\n");
}

TEST(RenderWidget, Media) {
  // Drive paths, which are absolute on every system: the addresses come out
  // the same wherever the test runs.
  AssetMap assets{{"v", "C:/cache/media/v.MP4"}, {"i", "C:/cache/media/i.bin"}, {"q", "C:/cache/a\"b.png"}};
  EXPECT_EQ(renderWidget(widget("media", R"({"assetId":"gone"})"), assets, 0),
            "<div class=\"widget\" style=\"" + kWidgetPos + "\">Missing media</div>\n");
  EXPECT_EQ(renderWidget(widget("media", R"({})"), assets, 0),
            "<div class=\"widget\" style=\"" + kWidgetPos + "\">Missing media</div>\n");
  EXPECT_EQ(renderWidget(widget("media", R"({"assetId":"v","fit":"CONTAIN"})"), assets, 0),
            "<div class=\"widget\" style=\"" + kWidgetPos +
                "\"><video src=\"file:///C:/cache/media/v.MP4\" autoplay muted loop playsinline "
                "style=\"object-fit:contain\"></video></div>\n");
  EXPECT_EQ(renderWidget(widget("media", R"({"assetId":"v","mediaType":"image","fit":"fill"})"), assets, 0),
            "<div class=\"widget\" style=\"" + kWidgetPos +
                "\"><img src=\"file:///C:/cache/media/v.MP4\" alt=\"media\" style=\"object-fit:cover\"></div>\n");
  EXPECT_EQ(renderWidget(widget("media", R"({"assetId":"i","mediaType":"video"})"), assets, 0),
            "<div class=\"widget\" style=\"" + kWidgetPos +
                "\"><video src=\"file:///C:/cache/media/i.bin\" autoplay muted loop playsinline "
                "style=\"object-fit:cover\"></video></div>\n");
  EXPECT_NE(
      renderWidget(widget("media", R"({"assetId":"q"})"), assets, 0).find("src=\"file:///C:/cache/a&#34;b.png\""),
      std::string::npos);
}

TEST(RenderWidget, WebpageShowsOnlyWebAddresses) {
  struct Case { const char* cfg; const char* src; } cases[] = {
      {R"({})", "about:blank"},
      {R"({"url":""})", "about:blank"},
      {R"({"url":"https://example.com/a?b=1&c=\"2\""})", "https://example.com/a?b=1&amp;c=&#34;2&#34;"},
      {R"({"url":"HTTP://example.com"})", "HTTP://example.com"},
      {R"({"url":"about:blank"})", "about:blank"},
      {R"({"url":"javascript:alert(1);"})", "about:blank"},
      {R"({"url":" JavaScript:alert(1);"})", "about:blank"},
      {R"({"url":"file:///etc/passwd"})", "about:blank"},
      {R"({"url":"data:text/html,<script>alert(1)</script>"})", "about:blank"},
      {R"({"url":"example.com"})", "about:blank"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(renderWidget(widget("WEBPAGE", c.cfg), {}, 0),
              "<div class=\"widget\" style=\"" + kWidgetPos + "\"><iframe src=\"" + c.src +
                  "\" sandbox=\"allow-scripts allow-same-origin allow-forms allow-presentation\"></iframe></div>\n")
        << c.cfg;
}

TEST(RenderWidget, UnknownTypeShowsItsNameEscaped) {
  EXPECT_EQ(renderWidget(widget("Marquee<i>", R"({})"), {}, 0),
            "<div class=\"widget\" style=\"" + kWidgetPos + "\">Marquee&lt;i&gt;</div>\n");
}

TEST(RenderWidget, FeedWidgetsWithoutSourceShowTheirPlaceholder) {
  EXPECT_EQ(renderWidget(widget("rss", R"({"url":"  "})"), {}, 0),
            "<div class=\"widget\" style=\"" + kWidgetPos + "\">RSS Feed</div>\n");
  EXPECT_EQ(renderWidget(widget("weather", R"({})"), {}, 0),
            "<div class=\"widget\" style=\"" + kWidgetPos + "\">Weather</div>\n");
}

TEST(RenderWidget, SettingsThatAreNotAMapCountAsEmpty) {
  auto w = widget("text", "[1,2]");
  EXPECT_EQ(renderWidget(w, {}, 0), "<div class=\"widget text-widget\" style=\"" + kWidgetPos +
                                        "color:#ffffff;font-size:32px;justify-content:center;text-align:center;\">"
                                        "<span class=\"tw\"></span></div>\n");
}

}  // namespace
}  // namespace ostrel
