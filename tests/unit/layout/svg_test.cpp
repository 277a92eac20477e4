#include <gtest/gtest.h>

#include "layout/widgets.hpp"

namespace ostrel {
namespace {

const std::string kSvgPos = "left:0px;top:0px;width:10px;height:10px;z-index:0;";

std::string shape(const char* cfg) { return renderShapeWidget(Json::parse(cfg), kSvgPos); }

TEST(ShapeWidget, ExactMarkupOfTheDefaultRectangle) {
  EXPECT_EQ(shape("{}"),
            "<div class=\"widget\" style=\"" + kSvgPos + "opacity:1.00;transform:rotate(0deg);\">"
            "<svg viewBox=\"0 0 100 100\" width=\"100%\" height=\"100%\"><rect x=\"1\" y=\"1\" width=\"98\" height=\"98\" "
            "fill=\"#b8ff38\" stroke=\"transparent\" stroke-width=\"0\" vector-effect=\"non-scaling-stroke\"/></svg></div>\n");
}

TEST(ShapeWidget, Figures) {
  const std::string paint = " fill=\"#b8ff38\" stroke=\"transparent\" stroke-width=\"0\" vector-effect=\"non-scaling-stroke\"/>";
  struct Case { const char* kind; std::string figure; } cases[] = {
      {"circle", "<ellipse cx=\"50\" cy=\"50\" rx=\"48\" ry=\"48\"" + paint},
      {"ROUNDED_RECTANGLE", "<rect x=\"1\" y=\"1\" width=\"98\" height=\"98\" rx=\"18\"" + paint},
      {"triangle", "<polygon points=\"50,3 98,97 2,97\"" + paint},
      {"STAR", "<polygon points=\"50,2 61,36 97,36 68,57 79,94 50,72 21,94 32,57 3,36 39,36\"" + paint},
      {"HEXAGON", "<polygon points=\"25,3 75,3 98,50 75,97 25,97 2,50\"" + paint},
      {"CHEVRON", "<path d=\"m18 8 42 42-42 42 20 0 42-42-42-42Z\"" + paint},
      {"ARROW_LEFT", "<path d=\"M98 40H36V16L2 50l34 34V60h62Z\"" + paint},
      {"ARROW_RIGHT", "<path d=\"M2 40h62V16l34 34-34 34V60H2Z\"" + paint},
      {"LINE", "<line x1=\"2\" y1=\"50\" x2=\"98\" y2=\"50\" stroke=\"#b8ff38\" stroke-width=\"2\"/>"},
      {"blob", "<rect x=\"1\" y=\"1\" width=\"98\" height=\"98\"" + paint},
  };
  for (const auto& c : cases) {
    std::string html = shape((std::string(R"({"kind":")") + c.kind + "\"}").c_str());
    EXPECT_NE(html.find("100%\">" + c.figure + "</svg>"), std::string::npos) << c.kind << "\n" << html;
  }
}

TEST(ShapeWidget, PaintOpacityAndRotation) {
  struct Case { const char* cfg; const char* want; } cases[] = {
      {R"({"opacity":0})", "opacity:0.10;"},
      {R"({"opacity":3})", "opacity:1.00;"},
      {R"({"opacity":0.456})", "opacity:0.46;"},
      {R"({"opacity":"0.5"})", "opacity:1.00;"},
      {R"({"rotation":45.9})", "rotate(45deg)"},
      {R"({"stroke":"","fill":""})", "fill=\"#b8ff38\" stroke=\"transparent\""},
      {R"({"stroke":"#fff","strokeWidth":3,"fill":"\"<"})", "fill=\"#b8ff38\" stroke=\"#fff\" stroke-width=\"3\""},
      {R"({"stroke":" url(#edge) ","fill":"NONE"})", "fill=\"NONE\" stroke=\"url(#edge)\""},
      {R"({"kind":"line","strokeWidth":5,"fill":"red"})", "stroke=\"red\" stroke-width=\"5\"/>"},
      // Past 32 bits: written as given; the line's 2-unit minimum still holds.
      {R"({"rotation":-5000000000.5})", "rotate(-5000000000deg)"},
      {R"({"rotation":4294967341})", "rotate(4294967341deg)"},
      {R"({"strokeWidth":4294967299})", "stroke-width=\"4294967299\" vector-effect"},
      {R"({"kind":"line","strokeWidth":4294967297,"fill":"red"})", "stroke=\"red\" stroke-width=\"4294967297\"/>"},
      {R"({"kind":"line","strokeWidth":-4294967295,"fill":"red"})", "stroke=\"red\" stroke-width=\"2\"/>"},
  };
  for (const auto& c : cases) EXPECT_NE(shape(c.cfg).find(c.want), std::string::npos) << c.cfg << "\n" << shape(c.cfg);
}

TEST(IconWidget, AllowListOfTagsAndAttributes) {
  Json elements = Json::parse(R"([
    {"tag":"path","attrs":{"d":"M0 0L1 1","onclick":"alert(1);","style":"x","strokeWidth":2,"href":"javascript:x"}},
    {"tag":"script","attrs":{"d":"x"}},
    {"tag":"image","attrs":{"href":"x.png"}},
    {"tag":"PATH","attrs":{"d":"upper"}},
    {"tag":"circle","attrs":{"cx":12,"cy":1.5,"r":1e-7,"fill":"\"><script>","opacity":true,"x":null,"y":[1],
                             "transform":"\"><script>"}},
    "rect", {"attrs":{}}, {"tag":"rect"}
  ])");
  EXPECT_EQ(renderSafeSvgElements(elements),
            "<path d=\"M0 0L1 1\" stroke-width=\"2\"/>"
            "<circle cx=\"12\" cy=\"1.5\" opacity=\"true\" r=\"1e-7\" transform=\"&#34;&gt;&lt;script&gt;\"/>"
            "<rect/>");
  // Whole numbers are written in full at both ends of the 64-bit ranges.
  EXPECT_EQ(renderSafeSvgElements(Json::parse(
                R"([{"tag":"circle","attrs":{"cx":9223372036854775808,"cy":-9223372036854775808,"r":18446744073709551615}}])")),
            "<circle cx=\"9223372036854775808\" cy=\"-9223372036854775808\" r=\"18446744073709551615\"/>");
  EXPECT_EQ(renderSafeSvgElements(Json::object()), "");
  EXPECT_EQ(renderSafeSvgElements(Json("x")), "");
}

TEST(IconWidget, ExactMarkupWithBadge) {
  Json cfg = Json::parse(R"({"badge":true,"rotation":90,"elements":[{"tag":"line","attrs":{"x1":1}}]})");
  EXPECT_EQ(renderIconWidget(cfg, kSvgPos),
            "<div class=\"widget\" style=\"" + kSvgPos +
                "display:flex;align-items:center;justify-content:center;padding:6%;box-sizing:border-box;color:#ffffff;"
                "background:#2563eb;border-radius:22%;transform:rotate(90deg);\"><svg viewBox=\"0 0 24 24\" width=\"100%\" "
                "height=\"100%\"><line x1=\"1\"/></svg></div>\n");
  std::string plain = renderIconWidget(Json::parse(R"({"elements":"nope","badgeColor":"red","viewBox":"0 0 1 1\""})"), kSvgPos);
  EXPECT_NE(plain.find("background:transparent;border-radius:0;"), std::string::npos);
  EXPECT_NE(plain.find("viewBox=\"0 0 1 1&#34;\" width=\"100%\" height=\"100%\"></svg>"), std::string::npos);
  for (const char* r : {"4294967386", "-9000000000"}) {
    std::string turned = renderIconWidget(Json::parse(std::string(R"({"rotation":)") + r + "}"), kSvgPos);
    EXPECT_NE(turned.find(std::string("transform:rotate(") + r + "deg);"), std::string::npos) << turned;
  }
}

TEST(QrCodeWidget, Markup) {
  EXPECT_EQ(renderQrCodeWidget(Json::parse(R"({"background":"#eee"})"), kSvgPos),
            "<div class=\"widget\" style=\"" + kSvgPos +
                "display:flex;align-items:center;justify-content:center;background:#eee;color:#000000;\">"
                "QR code requires republish</div>\n");
  EXPECT_EQ(renderQrCodeWidget(Json::parse(R"({"qrPath":"M0 0h1v1H0z","label":"Scan <me>","color":"#111"})"), kSvgPos),
            "<div class=\"widget\" style=\"" + kSvgPos +
                "display:flex;flex-direction:column;\"><svg viewBox=\"0 0 33 33\" width=\"100%\" height=\"84%\">"
                "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/><path d=\"M0 0h1v1H0z\" fill=\"#111\"/></svg>"
                "<div style=\"height:16%;display:flex;align-items:center;justify-content:center;color:#111;font-size:22px;"
                "font-weight:600;white-space:nowrap;overflow:hidden;\">Scan &lt;me&gt;</div></div>\n");
  EXPECT_EQ(renderQrCodeWidget(Json::parse(R"({"qrPath":"M0 0","transparent":true,"qrViewBox":"0 0 21 21"})"), kSvgPos),
            "<div class=\"widget\" style=\"" + kSvgPos +
                "display:flex;flex-direction:column;\"><svg viewBox=\"0 0 21 21\" width=\"100%\" height=\"100%\">"
                "<path d=\"M0 0\" fill=\"#000000\"/></svg></div>\n");
}

}  // namespace
}  // namespace ostrel
