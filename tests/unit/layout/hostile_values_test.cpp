// Colour and paint settings of every widget reach inline styles and SVG
// attributes. A value that is more than a colour must never reach the
// markup, in whole or in part: the setting falls back to its default.
#include <gtest/gtest.h>

#include <string>

#include "layout/widgets.hpp"

namespace ostrel {
namespace {

const char* const kHostile[] = {
    "red;position:fixed;inset:0;z-index:2147483647",
    "#fff;background:url(http://evil.example/track.png)",
    "url(http://evil.example/x.png)",
    "url(javascript:alert(1))",
    "url(#x) red;mask:url(http://evil.example/m.svg)",
    "rgb(1,2,3);x:y",
    "expression(alert(1))",
    "red/**/;x:y",
    "\\72 ed",
    "red !important",
    "red\"><script>alert(1)</script>",
    "red}body{display:none",
    "red\n;x:y",
    "hsl(1,2%,3%",
};

// Pieces of the values above that must not survive in any form.
const char* const kMarkers[] = {"evil", "fixed", "javascript", "expression", "/*", "x:y", "\\",
                                "important", "script", "}", "mask", "hsl", "red"};

LayoutWidget widget(const std::string& type, const Json& cfg) {
  LayoutWidget w;
  w.type = type;
  w.width = 100;
  w.height = 100;
  w.configJson = cfg;
  return w;
}

struct Setting {
  const char* type;
  const char* key;
  const char* others;  // the widget's other settings
  const char* want;    // what the markup shows instead
  const char* absent;  // what it must not show at all, or ""
};

const Setting kSettings[] = {
    {"TEXT", "color", "{}", "color:#ffffff;", ""},
    {"TEXT", "background", "{}", "text-align:center;\"", "background"},
    {"CLOCK", "color", "{}", "font-size:32px;\"", "color"},
    {"ICON", "color", "{}", "color:#ffffff;", ""},
    {"ICON", "badgeColor", R"({"badge":true})", "background:#2563eb;border-radius:22%;", ""},
    {"QRCODE", "color", R"({"qrPath":"M0 0h1v1H0z"})", "<path d=\"M0 0h1v1H0z\" fill=\"#000000\"/>", ""},
    {"QRCODE", "color", "{}", "color:#000000;", ""},
    {"QRCODE", "background", R"({"qrPath":"M0 0h1v1H0z"})", "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>", ""},
    {"QRCODE", "background", "{}", "background:#ffffff;", ""},
    {"QRCODE", "labelColor", R"({"qrPath":"M0 0","label":"Scan","color":"#123456"})", "color:#123456;font-size:22px;", ""},
    {"SHAPE", "fill", "{}", "fill=\"#b8ff38\" stroke=\"transparent\"", ""},
    {"SHAPE", "fill", R"({"kind":"LINE"})", "stroke=\"#b8ff38\" stroke-width=\"2\"/>", ""},
    {"SHAPE", "stroke", R"({"kind":"circle"})", "fill=\"#b8ff38\" stroke=\"transparent\"", ""},
};

TEST(HostileSettings, ColourSettingsFallBackToTheirDefaults) {
  for (const auto& s : kSettings) {
    for (const char* value : kHostile) {
      Json cfg = Json::parse(s.others);
      cfg[s.key] = value;
      std::string html = renderWidget(widget(s.type, cfg), {}, 0);
      std::string where = std::string(s.type) + "." + s.key + " = " + value + "\n" + html;
      EXPECT_NE(html.find(s.want), std::string::npos) << where;
      if (*s.absent) {
        EXPECT_EQ(html.find(s.absent), std::string::npos) << where;
      }
      EXPECT_EQ(html.find(value), std::string::npos) << where;
      EXPECT_EQ(html.find(htmlEscape(value)), std::string::npos) << where;
      for (const char* m : kMarkers) EXPECT_EQ(html.find(m), std::string::npos) << m << " in " << where;
    }
  }
}

TEST(HostileSettings, ColourSettingsKeepAGoodValueAsGiven) {
  // The same settings with a real colour: the check is not simply a default.
  for (const auto& s : kSettings) {
    Json cfg = Json::parse(s.others);
    cfg[s.key] = "  rgba(10, 20, 30, 0.5) ";
    std::string html = renderWidget(widget(s.type, cfg), {}, 0);
    EXPECT_NE(html.find("rgba(10, 20, 30, 0.5)"), std::string::npos) << s.type << "." << s.key << "\n" << html;
    EXPECT_EQ(html.find("  rgba"), std::string::npos) << html;
  }
}

TEST(HostileSettings, IconElementPaintsThatAreNotPaintsAreDropped) {
  for (const char* value : kHostile) {
    Json cfg = {{"elements", Json::array({{{"tag", "path"}, {"attrs", {{"d", "M0 0"}, {"fill", value}, {"stroke", value}}}},
                                          {{"tag", "circle"}, {"attrs", {{"r", 2}, {"fill", value}}}}})}};
    std::string html = renderWidget(widget("icon", cfg), {}, 0);
    EXPECT_NE(html.find("<path d=\"M0 0\"/><circle r=\"2\"/>"), std::string::npos) << value << "\n" << html;
    for (const char* m : kMarkers) EXPECT_EQ(html.find(m), std::string::npos) << m << " in " << value << "\n" << html;
  }
  // Plain paints stay, trimmed; numbers and booleans are no paints.
  Json good = Json::parse(R"json([{"tag":"path","attrs":{"fill":" none ","stroke":"url(#g-1)"}},
                                  {"tag":"rect","attrs":{"fill":"currentColor","stroke":"#0af"}},
                                  {"tag":"line","attrs":{"fill":12,"stroke":true}}])json");
  EXPECT_EQ(renderSafeSvgElements(good),
            "<path fill=\"none\" stroke=\"url(#g-1)\"/><rect fill=\"currentColor\" stroke=\"#0af\"/><line/>");
}

}  // namespace
}  // namespace ostrel
