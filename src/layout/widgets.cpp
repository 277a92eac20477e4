#include "layout/widgets.hpp"

#include <fmt/format.h>

#include <string_view>

#include "base/text.hpp"
#include "base/file_url.hpp"

namespace ostrel {

namespace {

std::string renderText(const Json& cfg, const std::string& pos) {
  std::string text = cfgString(cfg, "text");
  // Colours go into the inline style: anything but a plain colour (a ";"
  // adding declarations, a url() loading from anywhere) gives the default.
  std::string color = cssColorOr(cfgString(cfg, "color"), "#ffffff");
  long long size = getInt(cfg, "fontSize", 32);
  std::string family = safeCssFontFamily(cfgString(cfg, "fontFamily"));
  std::string align = cfgString(cfg, "align");
  std::string justify = "center", textAlign = "center";
  if (align == "left") {
    justify = "flex-start";
    textAlign = "left";
  } else if (align == "right") {
    justify = "flex-end";
    textAlign = "right";
  }
  std::string style = pos;
  style += "color:" + htmlEscape(color) + ";";
  style += fmt::format("font-size:{}px;", size);
  if (!family.empty()) style += "font-family:" + htmlEscape(family) + ";";
  style += "justify-content:" + justify + ";";
  style += "text-align:" + textAlign + ";";
  if (cfgBool(cfg, "bold", false)) style += "font-weight:bold;";
  if (cfgBool(cfg, "italic", false)) style += "font-style:italic;";
  if (cfgBool(cfg, "underline", false)) style += "text-decoration:underline;";
  if (std::string bg = cssColorOr(cfgString(cfg, "background"), ""); !bg.empty())
    style += "background:" + htmlEscape(bg) + ";";
  return fmt::format("<div class=\"widget text-widget\" style=\"{}\"><span class=\"tw\">{}</span></div>\n", style,
                     htmlEscape(text));
}

std::string renderClock(const Json& cfg, const std::string& pos) {
  std::string format = cfgString(cfg, "format");
  if (format.empty()) format = "HH:mm";
  long long size = getInt(cfg, "fontSize", 32);
  std::string color = cssColorOr(cfgString(cfg, "color"), "");
  std::string family = safeCssFontFamily(cfgString(cfg, "fontFamily"));
  std::string tz = cfgString(cfg, "timezone");
  std::string style = pos + fmt::format("font-size:{}px;", size);
  if (!color.empty()) style += "color:" + htmlEscape(color) + ";";
  if (!family.empty()) style += "font-family:" + htmlEscape(family) + ";";
  return fmt::format("<div class=\"widget\" style=\"{}\" data-clock-format=\"{}\" data-clock-tz=\"{}\"></div>\n", style,
                     htmlEscape(format), htmlEscape(tz));
}

std::string renderMedia(const Json& cfg, const std::string& pos, const AssetMap& assets) {
  std::string id = cfgString(cfg, "assetId");
  std::string local;
  if (!id.empty()) {
    if (auto it = assets.find(id); it != assets.end()) local = it->second;
  }
  if (local.empty()) return fmt::format("<div class=\"widget\" style=\"{}\">Missing media</div>\n", pos);
  std::string type = toUpper(cfgString(cfg, "mediaType"));
  if (type.empty()) type = isVideoPath(local) ? "VIDEO" : "IMAGE";
  std::string src = htmlEscape(fileUrl(local));
  std::string fit = toLower(cfgString(cfg, "fit")) == "contain" ? "contain" : "cover";
  if (type == "VIDEO")
    return fmt::format(
        "<div class=\"widget\" style=\"{}\"><video src=\"{}\" autoplay muted loop playsinline "
        "style=\"object-fit:{}\"></video></div>\n",
        pos, src, fit);
  return fmt::format("<div class=\"widget\" style=\"{}\"><img src=\"{}\" alt=\"media\" style=\"object-fit:{}\"></div>\n",
                     pos, src, fit);
}

// Only web addresses and the blank page may fill the frame: a javascript:,
// data: or file: address would run or read with the page's own rights.
std::string safeFrameUrl(const std::string& url) {
  std::string t = trimSpace(url);
  std::string lower = toLower(t);
  if (lower == "about:blank" || startsWith(lower, "http://") || startsWith(lower, "https://")) return url;
  return "about:blank";
}

// The framed page may run script, keep its own origin (so its logins and
// storage work), submit forms and start presentations, but never navigate
// the top page: news sites bust out of frames by themselves, and under the
// kiosk's switches such a page would replace the whole screen. Popups and
// downloads stay shut too.
constexpr std::string_view kFrameSandbox = "allow-scripts allow-same-origin allow-forms allow-presentation";

std::string renderWebpage(const Json& cfg, const std::string& pos) {
  std::string url = cfgString(cfg, "url");
  url = url.empty() ? "about:blank" : safeFrameUrl(url);
  return fmt::format("<div class=\"widget\" style=\"{}\"><iframe src=\"{}\" sandbox=\"{}\"></iframe></div>\n", pos,
                     htmlEscape(url), kFrameSandbox);
}

}  // namespace

std::string positionStyle(const LayoutWidget& w) {
  return fmt::format("left:{}px;top:{}px;width:{}px;height:{}px;z-index:{};", w.x, w.y, w.width, w.height, w.zIndex);
}

std::string renderWidget(const LayoutWidget& widget, const AssetMap& assetMap, int seq) {
  static const Json kEmpty = Json::object();
  const Json& cfg = widget.configJson.is_object() ? widget.configJson : kEmpty;
  std::string pos = positionStyle(widget);
  std::string type = toUpper(widget.type);
  if (type == "TEXT") return renderText(cfg, pos);
  if (type == "CLOCK") return renderClock(cfg, pos);
  if (type == "MEDIA") return renderMedia(cfg, pos, assetMap);
  if (type == "WEBPAGE") return renderWebpage(cfg, pos);
  if (type == "SHAPE") return renderShapeWidget(cfg, pos);
  if (type == "ICON") return renderIconWidget(cfg, pos);
  if (type == "QRCODE") return renderQrCodeWidget(cfg, pos);
  if (type == "IPTV") return renderIptvWidget(cfg, pos, seq);
  if (type == "RSS") return fmt::format("<div class=\"widget\" style=\"{}\">{}</div>\n", pos, rssWidgetHTML(cfg));
  if (type == "WEATHER")
    return fmt::format("<div class=\"widget\" style=\"{}\">{}</div>\n", pos, weatherWidgetHTML(cfg));
  return fmt::format("<div class=\"widget\" style=\"{}\">{}</div>\n", pos, htmlEscape(widget.type));
}

}  // namespace ostrel
