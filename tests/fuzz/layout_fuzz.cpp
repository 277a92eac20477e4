// What layout pages take from outside: feed documents, weather replies,
// widget settings (colours, paints, icon elements) and whole layout records,
// which the page builder turns into HTML.
// fuzz-links: layout
#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "fuzz_target.hpp"
#include "layout/feeds.hpp"
#include "layout/page_builder.hpp"
#include "layout/settings.hpp"
#include "layout/widgets.hpp"

namespace {

using namespace ostrel;

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

size_t countOf(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Every string of a JSON value, keys included.
void stringsOf(const Json& j, std::vector<std::string>& out) {
  if (j.is_string()) out.push_back(j.get<std::string>());
  else if (j.is_object())
    for (auto it = j.begin(); it != j.end(); ++it) {
      out.push_back(it.key());
      stringsOf(*it, out);
    }
  else if (j.is_array())
    for (const auto& e : j) stringsOf(e, out);
}

// Outside text that could open or close markup never reaches the page as it
// came: it is escaped wherever it lands (element text, attribute, CSS
// string, script literal).
void noRawMarkupFrom(const Json& input, std::string_view page) {
  std::vector<std::string> strings;
  stringsOf(input, strings);
  for (const auto& s : strings) {
    if (s.size() < 4 || s.find('<') == std::string::npos) continue;
    OSTREL_FUZZ_CHECK(page.find(s) == std::string_view::npos, s);
  }
}

// A value accepted as a colour or paint carries nothing that could end the
// value or add to it.
void plainValue(std::string_view v) {
  OSTREL_FUZZ_CHECK(v.find_first_of(";{}<>\"'\\\n\r") == std::string_view::npos, v);
  std::string lower = lowerCopy(v);
  OSTREL_FUZZ_CHECK(lower.find("expression(") == std::string::npos, v);
  OSTREL_FUZZ_CHECK(lower.find("url(") == std::string::npos || lower.starts_with("url(#"), v);
  OSTREL_FUZZ_CHECK(lower.find("/*") == std::string::npos, v);
}

bool isSvgTag(std::string_view tag) {
  for (std::string_view t : {"line", "path", "rect", "circle", "ellipse", "polygon", "polyline"})
    if (t == tag) return true;
  return false;
}

bool isSvgAttribute(std::string_view name) {
  for (std::string_view a : {"d", "fill", "stroke", "stroke-width", "stroke-linecap", "stroke-linejoin", "fill-rule",
                             "clip-rule", "x", "y", "x1", "y1", "x2", "y2", "cx", "cy", "r", "rx", "ry", "width",
                             "height", "points", "transform", "opacity"})
    if (a == name) return true;
  return false;
}

// The icon's elements read as a strict sequence of <tag name="value" .../>,
// with allowed tags and attributes only and paints that pass the check.
void checkSvgElements(std::string_view out) {
  size_t i = 0;
  auto word = [&](std::string_view stop) {
    size_t end = out.find_first_of(stop, i);
    OSTREL_FUZZ_CHECK(end != std::string_view::npos, out);
    std::string_view w = out.substr(i, end - i);
    i = end;
    return w;
  };
  while (i < out.size()) {
    OSTREL_FUZZ_CHECK(out[i] == '<', out.substr(i));
    ++i;
    OSTREL_FUZZ_CHECK(isSvgTag(word(" /")), out);
    while (out[i] == ' ') {
      ++i;
      std::string_view name = word("=");
      OSTREL_FUZZ_CHECK(isSvgAttribute(name), name);
      OSTREL_FUZZ_CHECK(out.substr(i, 2) == "=\"", out.substr(i));
      i += 2;
      std::string_view value = word("\"");
      OSTREL_FUZZ_CHECK(value.find('<') == std::string_view::npos, value);
      if (name == "fill" || name == "stroke") OSTREL_FUZZ_CHECK(isSvgPaint(value), value);
      ++i;
    }
    OSTREL_FUZZ_CHECK(out.substr(i, 2) == "/>", out.substr(i));
    i += 2;
  }
}

// Network-fed widgets start a fetch in the background when a page is built;
// a fuzz target touches no network, so they are left out of its layouts.
void dropNetworkWidgets(Layout& layout) {
  for (auto& page : layout.pages)
    std::erase_if(page.widgets, [](const LayoutWidget& w) {
      std::string type = toUpper(w.type);
      return type.find("RSS") != std::string::npos || type.find("WEATHER") != std::string::npos;
    });
}

}  // namespace

OSTREL_FUZZ_TARGET(layout_feed) {
  const auto titles = parseFeedTitles(fuzz::text(data, size), 20);
  OSTREL_FUZZ_CHECK(titles.size() <= 20, "more titles than asked for");
  for (const auto& t : titles) {
    // Headlines are UTF-8 text: writing one as JSON (strict) must not fail.
    bool utf8 = true;
    try {
      (void)Json(t).dump();
    } catch (const Json::exception&) {
      utf8 = false;
    }
    OSTREL_FUZZ_CHECK(utf8, t);
  }
}

// A geocoding or forecast reply of the weather service, with the widget's
// settings under "widget" (the fuzzer's to choose as well).
OSTREL_FUZZ_TARGET(layout_weather) {
  auto j = parseFirstJson(fuzz::text(data, size));
  if (!j || !j->is_object()) return;
  const GeoPlace place = geocodingPlace(*j);
  if (place.found) {
    OSTREL_FUZZ_CHECK(std::isfinite(place.latitude) && std::isfinite(place.longitude), place.name);
  }
  const Json cfg = jsonObject(*j, "widget");
  const std::string display = place.found ? place.name : "Fuzz <b>town</b>";
  for (bool fahrenheit : {false, true}) {
    const std::string card = weatherCardHTML(cfg, *j, display, fahrenheit);
    if (card.empty()) continue;
    OSTREL_FUZZ_CHECK(card.find(display) == std::string::npos || display.find_first_of("<>&\"'") == std::string::npos,
                      display);
    noRawMarkupFrom(*j, card);
    OSTREL_FUZZ_CHECK(lowerCopy(card).find("<script") == std::string::npos, card);
  }
}

// Icon elements: the input is the "elements" list (or any other JSON value)
// and, as a whole, the icon widget's settings.
OSTREL_FUZZ_TARGET(layout_svg) {
  auto j = parseFirstJson(fuzz::text(data, size));
  if (!j) return;
  checkSvgElements(renderSafeSvgElements(*j));
  if (j->is_object()) {
    checkSvgElements(renderSafeSvgElements(jsonArray(*j, "elements")));
    const std::string icon = renderIconWidget(*j, "left:0px;");
    noRawMarkupFrom(*j, icon);
    const std::string lower = lowerCopy(icon);
    OSTREL_FUZZ_CHECK(lower.find("<script") == std::string::npos, icon);
    OSTREL_FUZZ_CHECK(lower.find("<foreignobject") == std::string::npos, icon);
    OSTREL_FUZZ_CHECK(lower.find("javascript:") == std::string::npos, icon);
  }
}

// A colour or paint setting as it came, trimmed the way the widgets trim.
OSTREL_FUZZ_TARGET(layout_colour) {
  const std::string_view raw = fuzz::text(data, size);
  const std::string v = trimSpace(raw);
  if (isCssColor(v)) {
    plainValue(v);
    OSTREL_FUZZ_CHECK(isSvgPaint(v), v);
  }
  if (isSvgPaint(v)) plainValue(v);
  const std::string colour = cssColorOr(raw, "#010203");
  OSTREL_FUZZ_CHECK(colour == "#010203" || isCssColor(colour), colour);
  OSTREL_FUZZ_CHECK(cssColorOr(colour, "#010203") == colour, colour);
  const std::string paint = svgPaintOr(raw, "none");
  OSTREL_FUZZ_CHECK(isSvgPaint(paint), paint);
  OSTREL_FUZZ_CHECK(svgPaintOr(paint, "none") == paint, paint);
  const std::string narrow = safeCSSColor(raw, "#fff");
  plainValue(narrow);
  OSTREL_FUZZ_CHECK(safeCSSColor(narrow, "#fff") == narrow, narrow);
  // A font family keeps to letters, digits, blanks and a few marks.
  const std::string family = safeCssFontFamily(raw);
  OSTREL_FUZZ_CHECK(family.find_first_of(";{}<>()\\:/\n\r") == std::string::npos, family);
}

// A layout reply through the page builder: the service's record (under
// "layout", or the object itself when it has pages) becomes a page in which
// outside text never ends an element, a string or a script.
OSTREL_FUZZ_TARGET(layout_page) {
  auto j = parseFirstJson(fuzz::text(data, size));
  if (!j || !j->is_object()) return;
  const Json record = jsonFind(*j, "pages") ? *j : jsonObject(*j, "layout");
  Layout layout = decodeAs<Layout>(record);
  dropNetworkWidgets(layout);
  const AssetMap assets = {{"asset-image", "/var/cache/ostrel/media/asset-image.png"},
                           {"asset-video", "/var/cache/ostrel/media/asset-video.mp4"},
                           {"asset-font", "/var/cache/ostrel/media/asset-font.woff2"}};
  const std::string page = layoutHtml(layout, assets);
  noRawMarkupFrom(record, page);
  const std::string lower = lowerCopy(page);
  OSTREL_FUZZ_CHECK(countOf(lower, "<script") == countOf(lower, "</script"), "script elements out of balance");
  OSTREL_FUZZ_CHECK(countOf(lower, "<style") == countOf(lower, "</style"), "style elements out of balance");
  OSTREL_FUZZ_CHECK(lower.find("javascript:") == std::string::npos, "javascript: address in the page");
}
