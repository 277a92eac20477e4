// Shapes, icons and QR codes drawn as inline SVG. Icon elements come from the
// service and pass through a fixed allow-list of tags and attributes, and
// their paints through a check of the value, so no element or attribute that
// can run script or load content reaches the page.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "layout/widgets.hpp"

namespace ostrel {

namespace {

constexpr std::array<std::string_view, 7> kSvgTags = {"line", "path", "rect", "circle", "ellipse", "polygon", "polyline"};

// Settings key -> SVG attribute; fixed at build time.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kSvgAttrNames = {{
    {"d", "d"},
    {"fill", "fill"},
    {"stroke", "stroke"},
    {"strokeWidth", "stroke-width"},
    {"strokeLinecap", "stroke-linecap"},
    {"strokeLinejoin", "stroke-linejoin"},
    {"fillRule", "fill-rule"},
    {"clipRule", "clip-rule"},
    {"x", "x"},
    {"y", "y"},
    {"x1", "x1"},
    {"y1", "y1"},
    {"x2", "x2"},
    {"y2", "y2"},
    {"cx", "cx"},
    {"cy", "cy"},
    {"r", "r"},
    {"rx", "rx"},
    {"ry", "ry"},
    {"width", "width"},
    {"height", "height"},
    {"points", "points"},
    {"transform", "transform"},
    {"opacity", "opacity"},
}};

std::string_view svgAttrName(std::string_view key) {
  for (const auto& [k, a] : kSvgAttrNames)
    if (k == key) return a;
  return {};
}

// The text form of an attribute value; nothing for null, lists and objects,
// which never form a valid attribute value.
bool svgValueText(const Json& v, std::string& out) {
  if (v.is_string()) out = v.get<std::string>();
  else if (v.is_boolean()) out = v.get<bool>() ? "true" : "false";
  // Unsigned first: is_number_integer holds for unsigned values too, and
  // one above 2^63 read as signed would be written as a negative number.
  else if (v.is_number_unsigned()) out = std::to_string(v.get<uint64_t>());
  else if (v.is_number_integer()) out = std::to_string(v.get<int64_t>());
  else if (v.is_number_float()) out = shortestNumber(v.get<double>());
  else return false;
  return true;
}

std::string orDefault(std::string s, std::string_view def) { return s.empty() ? std::string(def) : s; }

}  // namespace

std::string renderSafeSvgElements(const Json& value) {
  if (!value.is_array()) return {};
  std::string out;
  for (const auto& e : value) {
    if (!e.is_object()) continue;
    auto t = e.find("tag");
    if (t == e.end() || !t->is_string()) continue;
    std::string tag = t->get<std::string>();
    if (std::find(kSvgTags.begin(), kSvgTags.end(), tag) == kSvgTags.end()) continue;
    out += "<" + tag;
    if (auto a = e.find("attrs"); a != e.end() && a->is_object()) {
      for (auto it = a->begin(); it != a->end(); ++it) {
        std::string_view name = svgAttrName(it.key());
        std::string text;
        if (name.empty() || !svgValueText(*it, text)) continue;
        // A paint can load (url() of another document) or carry CSS of its
        // own; one that is not a plain paint is left out.
        if (name == "fill" || name == "stroke") {
          text = trimSpace(text);
          if (!isSvgPaint(text)) continue;
        }
        out += fmt::format(" {}=\"{}\"", name, htmlEscape(text));
      }
    }
    out += "/>";
  }
  return out;
}

std::string renderShapeWidget(const Json& cfg, std::string_view style) {
  std::string kind = toUpper(cfgString(cfg, "kind"));
  std::string fill = htmlEscape(svgPaintOr(cfgString(cfg, "fill"), "#b8ff38"));
  std::string stroke = htmlEscape(svgPaintOr(cfgString(cfg, "stroke"), "transparent"));
  long long strokeWidth = getInt(cfg, "strokeWidth", 0);
  long long rotation = getInt(cfg, "rotation", 0);
  double opacity = std::clamp(cfgFloat(cfg, "opacity", 1.0), 0.1, 1.0);

  std::string paint = fmt::format("fill=\"{}\" stroke=\"{}\" stroke-width=\"{}\" vector-effect=\"non-scaling-stroke\"",
                                  fill, stroke, strokeWidth);
  std::string figure;
  if (kind == "ROUNDED_RECTANGLE")
    figure = "<rect x=\"1\" y=\"1\" width=\"98\" height=\"98\" rx=\"18\" " + paint + "/>";
  else if (kind == "CIRCLE")
    figure = "<ellipse cx=\"50\" cy=\"50\" rx=\"48\" ry=\"48\" " + paint + "/>";
  else if (kind == "TRIANGLE")
    figure = "<polygon points=\"50,3 98,97 2,97\" " + paint + "/>";
  else if (kind == "STAR")
    figure = "<polygon points=\"50,2 61,36 97,36 68,57 79,94 50,72 21,94 32,57 3,36 39,36\" " + paint + "/>";
  else if (kind == "HEXAGON")
    figure = "<polygon points=\"25,3 75,3 98,50 75,97 25,97 2,50\" " + paint + "/>";
  else if (kind == "CHEVRON")
    figure = "<path d=\"m18 8 42 42-42 42 20 0 42-42-42-42Z\" " + paint + "/>";
  else if (kind == "ARROW_LEFT")
    figure = "<path d=\"M98 40H36V16L2 50l34 34V60h62Z\" " + paint + "/>";
  else if (kind == "ARROW_RIGHT")
    figure = "<path d=\"M2 40h62V16l34 34-34 34V60H2Z\" " + paint + "/>";
  else if (kind == "LINE")
    figure = fmt::format("<line x1=\"2\" y1=\"50\" x2=\"98\" y2=\"50\" stroke=\"{}\" stroke-width=\"{}\"/>", fill,
                         std::max(strokeWidth, 2LL));
  else
    figure = "<rect x=\"1\" y=\"1\" width=\"98\" height=\"98\" " + paint + "/>";

  return fmt::format(
      "<div class=\"widget\" style=\"{}opacity:{:.2f};transform:rotate({}deg);\">"
      "<svg viewBox=\"0 0 100 100\" width=\"100%\" height=\"100%\">{}</svg></div>\n",
      style, opacity, rotation, figure);
}

std::string renderIconWidget(const Json& cfg, std::string_view style) {
  std::string viewBox = orDefault(cfgString(cfg, "viewBox"), "0 0 24 24");
  // Colours end up in inline styles: anything but a plain colour gives the
  // default, so no setting adds declarations or loads from elsewhere.
  std::string color = cssColorOr(cfgString(cfg, "color"), "#ffffff");
  long long rotation = getInt(cfg, "rotation", 0);
  std::string background = "transparent", radius = "0";
  if (cfgBool(cfg, "badge", false)) {
    background = htmlEscape(cssColorOr(cfgString(cfg, "badgeColor"), "#2563eb"));
    radius = "22%";
  }
  static const Json kNone;
  auto el = cfg.is_object() ? cfg.find("elements") : cfg.end();
  std::string elements = renderSafeSvgElements(cfg.is_object() && el != cfg.end() ? *el : kNone);
  return fmt::format(
      "<div class=\"widget\" style=\"{}display:flex;align-items:center;justify-content:center;padding:6%;"
      "box-sizing:border-box;color:{};background:{};border-radius:{};transform:rotate({}deg);\">"
      "<svg viewBox=\"{}\" width=\"100%\" height=\"100%\">{}</svg></div>\n",
      style, htmlEscape(color), background, radius, rotation, htmlEscape(viewBox), elements);
}

std::string renderQrCodeWidget(const Json& cfg, std::string_view style) {
  std::string path = cfgString(cfg, "qrPath");
  std::string viewBox = orDefault(cfgString(cfg, "qrViewBox"), "0 0 33 33");
  std::string color = htmlEscape(cssColorOr(cfgString(cfg, "color"), "#000000"));
  std::string background = htmlEscape(cssColorOr(cfgString(cfg, "background"), "#ffffff"));
  bool transparent = cfgBool(cfg, "transparent", false);
  std::string label = cfgString(cfg, "label");
  std::string labelColor = cssColorOr(cfgString(cfg, "labelColor"), "");

  if (path.empty())
    return fmt::format(
        "<div class=\"widget\" style=\"{}display:flex;align-items:center;justify-content:center;background:{};"
        "color:{};\">QR code requires republish</div>\n",
        style, background, color);

  std::string bgRect = transparent ? "" : fmt::format("<rect width=\"100%\" height=\"100%\" fill=\"{}\"/>", background);
  std::string caption;
  std::string symbolHeight = "100%";
  if (!label.empty()) {
    caption = fmt::format(
        "<div style=\"height:16%;display:flex;align-items:center;justify-content:center;color:{};font-size:22px;"
        "font-weight:600;white-space:nowrap;overflow:hidden;\">{}</div>",
        labelColor.empty() ? color : htmlEscape(labelColor), htmlEscape(label));
    symbolHeight = "84%";
  }
  return fmt::format(
      "<div class=\"widget\" style=\"{}display:flex;flex-direction:column;\">"
      "<svg viewBox=\"{}\" width=\"100%\" height=\"{}\">{}<path d=\"{}\" fill=\"{}\"/></svg>{}</div>\n",
      style, htmlEscape(viewBox), symbolHeight, bgRect, htmlEscape(path), color, caption);
}

}  // namespace ostrel
