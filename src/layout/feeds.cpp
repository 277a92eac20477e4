#include "layout/feeds.hpp"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "base/text.hpp"
#include "layout/settings.hpp"
#include "layout/widgets.hpp"

namespace ostrel {

namespace {

constexpr size_t kFeedLimit = 2 * 1024 * 1024;
constexpr size_t kJsonLimit = 1024 * 1024;

// ---- Feed parsing ----------------------------------------------------------

struct FeedParse {
  XML_Parser parser = nullptr;
  bool rejected = false;
  std::vector<std::string> path;  // local names from the root down
  // The title being read: its depth in path, and its direct text.
  size_t titleDepth = 0;
  std::string title;
  bool haveItemTitle = false;
  std::string itemTitle;
  std::vector<std::string> rssTitles;
  std::vector<std::string> atomTitles;

  void reject() {
    rejected = true;
    XML_StopParser(parser, XML_FALSE);
  }
};

std::string localName(const XML_Char* name) {
  std::string_view n(name);
  auto sep = n.rfind('\x01');
  return std::string(sep == std::string_view::npos ? n : n.substr(sep + 1));
}

void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char**) {
  auto* f = static_cast<FeedParse*>(ud);
  f->path.push_back(localName(name));
  const auto& p = f->path;
  bool rssTitle = p.size() == 4 && p[1] == "channel" && p[2] == "item" && p[3] == "title";
  bool atomTitle = p.size() == 3 && p[1] == "entry" && p[2] == "title";
  if (rssTitle || atomTitle) {
    f->titleDepth = p.size();
    f->title.clear();
  }
  if (p.size() == 3 && p[1] == "channel" && p[2] == "item") {
    f->haveItemTitle = false;
    f->itemTitle.clear();
  }
  if (p.size() == 2 && p[1] == "entry") {
    f->haveItemTitle = false;
    f->itemTitle.clear();
  }
}

void XMLCALL onEnd(void* ud, const XML_Char*) {
  auto* f = static_cast<FeedParse*>(ud);
  auto& p = f->path;
  if (f->titleDepth != 0 && p.size() == f->titleDepth) {
    f->titleDepth = 0;
    f->haveItemTitle = true;
    f->itemTitle = f->title;
  }
  bool rssItem = p.size() == 3 && p[1] == "channel" && p[2] == "item";
  bool atomEntry = p.size() == 2 && p[1] == "entry";
  if (rssItem && f->haveItemTitle) f->rssTitles.push_back(f->itemTitle);
  if (atomEntry && f->haveItemTitle) f->atomTitles.push_back(f->itemTitle);
  p.pop_back();
}

void XMLCALL onText(void* ud, const XML_Char* s, int len) {
  auto* f = static_cast<FeedParse*>(ud);
  // Only the title's own text counts; text of elements nested in it does not.
  if (f->titleDepth != 0 && f->path.size() == f->titleDepth) f->title.append(s, static_cast<size_t>(len));
}

void XMLCALL onXmlDecl(void* ud, const XML_Char*, const XML_Char* encoding, int) {
  auto* f = static_cast<FeedParse*>(ud);
  if (encoding != nullptr && !equalsFold(encoding, "UTF-8")) f->reject();
}

// Entities beyond the five of XML are refused outright: a declared entity
// could expand without bound, and an undeclared one has no text.
void XMLCALL onEntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                          const XML_Char*, const XML_Char*) {
  static_cast<FeedParse*>(ud)->reject();
}

void XMLCALL onSkippedEntity(void* ud, const XML_Char*, int) { static_cast<FeedParse*>(ud)->reject(); }

}  // namespace

std::vector<std::string> parseFeedTitles(std::string_view xml, int count) {
  // Only UTF-8 is accepted; a UTF-16 byte-order mark means another encoding.
  if (xml.size() >= 2 && ((xml[0] == '\xFE' && xml[1] == '\xFF') || (xml[0] == '\xFF' && xml[1] == '\xFE')))
    return {};
  FeedParse f;
  f.parser = XML_ParserCreateNS(nullptr, '\x01');
  if (!f.parser) return {};
  XML_SetUserData(f.parser, &f);
  XML_SetElementHandler(f.parser, onStart, onEnd);
  XML_SetCharacterDataHandler(f.parser, onText);
  XML_SetXmlDeclHandler(f.parser, onXmlDecl);
  XML_SetEntityDeclHandler(f.parser, onEntityDecl);
  XML_SetSkippedEntityHandler(f.parser, onSkippedEntity);
  XML_SetParamEntityParsing(f.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_Status st = XML_Parse(f.parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  XML_ParserFree(f.parser);
  if (st != XML_STATUS_OK || f.rejected) return {};

  const auto& source = f.rssTitles.empty() ? f.atomTitles : f.rssTitles;
  std::vector<std::string> out;
  for (const auto& t : source) {
    if (static_cast<int>(out.size()) >= count) break;
    std::string s = trimSpace(t);
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> fetchRSSTitles(const std::string& feedURL, int count, const LayoutServices& services,
                                        const Context& ctx) {
  HttpRequest req;
  req.url = feedURL;
  req.timeout = services.fetchTimeout;
  req.maxBody = kFeedLimit;
  auto resp = httpDo(req, &ctx);
  // A body cut at the limit is an incomplete document, not a shorter feed.
  if (!resp || resp->status != 200 || resp->truncated) return {};
  return parseFeedTitles(resp->body, count);
}

// ---- Query addresses -------------------------------------------------------

Result<std::string> urlWithQuery(std::string_view base,
                                 const std::vector<std::pair<std::string, std::string>>& params) {
  auto schemeEnd = base.find("://");
  bool schemeOk = schemeEnd != std::string_view::npos && schemeEnd > 0 &&
                  std::isalpha(static_cast<unsigned char>(base[0]));
  for (size_t i = 0; schemeOk && i < schemeEnd; ++i) {
    char c = base[i];
    schemeOk = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  }
  if (!schemeOk || schemeEnd + 3 >= base.size() || base[schemeEnd + 3] == '/')
    return fail(fmt::format("parse {}: not an absolute address", quote(base)));
  for (char c : base)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return fail(fmt::format("parse {}: invalid character in address", quote(base)));

  std::string_view rest = base;
  std::string fragment;
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    fragment = std::string(rest.substr(h));
    rest = rest.substr(0, h);
  }
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::map<std::string, std::vector<std::string>> values;
  for (const auto& part : split(query, "&")) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string k = formUnescape(part.substr(0, eq));
    std::string v = eq == std::string::npos ? "" : formUnescape(part.substr(eq + 1));
    values[k].push_back(v);
  }
  for (const auto& [k, v] : params) values[k] = {v};
  std::string out(rest);
  char sep = '?';
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      out += sep;
      out += formEscape(k) + "=" + formEscape(v);
      sep = '&';
    }
  }
  return out + fragment;
}

// ---- Weather ---------------------------------------------------------------

namespace {

std::optional<Json> getJson(const std::string& url, const LayoutServices& services, const Context& ctx) {
  HttpRequest req;
  req.url = url;
  req.timeout = services.fetchTimeout;
  req.maxBody = kJsonLimit;
  auto resp = httpDo(req, &ctx);
  if (!resp || resp->status != 200 || resp->truncated) return std::nullopt;
  auto j = parseFirstJson(resp->body);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// Rounded for display; a value that rounds to zero from below shows 0, not -0.
// A reply may carry any number (1e300): it is held to a range a whole number
// can take before it becomes one.
long long roundWhole(double v) {
  constexpr double kLimit = 1e15;
  double r = std::round(std::clamp(v, -kLimit, kLimit));
  return r == 0 ? 0 : static_cast<long long>(r);
}

std::string formatNoDecimals(double v) {
  std::string s = fmt::format("{:.0f}", v);
  return s == "-0" ? "0" : s;
}

}  // namespace

std::pair<std::string, std::string> weatherCondition(long long code, bool isDay) {
  if (code == 0) return {"Clear", isDay ? "\u2600" : "\u263E"};
  if (code == 1 || code == 2) return {"Partly cloudy", "\u25D2"};
  if (code == 3) return {"Overcast", "\u2601"};
  if (code == 45 || code == 48) return {"Fog", "\u224B"};
  if ((code >= 51 && code <= 67) || (code >= 80 && code <= 82)) return {"Rain", "\u2602"};
  if ((code >= 71 && code <= 77) || code == 85 || code == 86) return {"Snow", "\u2744"};
  if (code >= 95) return {"Thunderstorm", "\u03DF"};
  return {"Current conditions", "\u25CC"};
}

GeoPlace geocodingPlace(const Json& reply) {
  GeoPlace place;
  const Json* results = jsonFind(reply, "results");
  if (!results || !results->is_array() || results->empty() || !(*results)[0].is_object()) return place;
  const Json& r = (*results)[0];
  const Json* lat = jsonFind(r, "latitude");
  const Json* lon = jsonFind(r, "longitude");
  // A result without coordinates names no place the forecast can be asked for.
  if (!lat || !lon || !lat->is_number() || !lon->is_number()) return place;
  std::string name = jsonString(r, "name");
  std::string admin1 = jsonString(r, "admin1");
  std::string country = jsonString(r, "country");
  std::string display = name;
  if (!admin1.empty() && admin1 != name) display += ", " + admin1;
  if (!country.empty() && country != admin1) display += ", " + country;
  place.name = display;
  place.found = true;
  place.latitude = lat->get<double>();
  place.longitude = lon->get<double>();
  return place;
}

GeoPlace geocodeWeatherLocation(const std::string& city, const LayoutServices& services, const Context& ctx) {
  auto url = urlWithQuery(trimTrailingSlashes(services.geocodingBase) + "/v1/search",
                          {{"name", city}, {"count", "1"}, {"language", "en"}, {"format", "json"}});
  if (!url) return {};
  auto j = getJson(*url, services, ctx);
  if (!j) return {};
  return geocodingPlace(*j);
}

std::string fetchManagedWeatherHTML(const Json& cfg, const std::string& city, double latitude, double longitude,
                                    bool hasCoordinates, const std::string& units, const LayoutServices& services,
                                    const Context& ctx) {
  std::string display = city;
  if (!hasCoordinates) {
    GeoPlace p = geocodeWeatherLocation(city, services, ctx);
    if (!p.found) return {};
    display = p.name;
    latitude = p.latitude;
    longitude = p.longitude;
  }
  bool fahrenheit = units == "F";
  auto url = urlWithQuery(trimTrailingSlashes(services.forecastBase) + "/v1/forecast",
                          {{"latitude", fmt::format("{:.6f}", latitude)},
                           {"longitude", fmt::format("{:.6f}", longitude)},
                           {"current", "temperature_2m,apparent_temperature,relative_humidity_2m,weather_code,is_day"},
                           {"timezone", "auto"},
                           {"temperature_unit", fahrenheit ? "fahrenheit" : "celsius"}});
  if (!url) return {};
  auto j = getJson(*url, services, ctx);
  if (!j) return {};
  return weatherCardHTML(cfg, *j, display, fahrenheit);
}

std::string weatherCardHTML(const Json& cfg, const Json& forecast, const std::string& display, bool fahrenheit) {
  const Json* cur = jsonFind(forecast, "current");
  // A reply without the current temperature and code has nothing to show; a
  // card of zeros would be a wrong forecast.
  if (!cur || !cur->is_object() || !cfgIsNumber(*cur, "temperature_2m") || !cfgIsNumber(*cur, "weather_code"))
    return {};
  double temp = cfgFloat(*cur, "temperature_2m", 0);
  double feels = cfgFloat(*cur, "apparent_temperature", 0);
  double humidity = cfgFloat(*cur, "relative_humidity_2m", 0);
  long long code = getInt(*cur, "weather_code", 0);
  bool isDay = getInt(*cur, "is_day", 0) != 0;

  bool showLocation = cfgBool(cfg, "showLocation", true);
  bool showCondition = cfgBool(cfg, "showCondition", true);
  bool showFeels = cfgBool(cfg, "showFeelsLike", false);
  bool showHumidity = cfgBool(cfg, "showHumidity", false);
  bool compact = toLower(trimSpace(cfgString(cfg, "style"))) == "compact";
  std::string color = safeCSSColor(cfgString(cfg, "color"), "#ffffff");
  std::string background = safeCSSColor(cfgString(cfg, "background"), "#050c14");
  auto [text, glyph] = weatherCondition(code, isDay);

  std::string out = fmt::format(
      "<div style=\"box-sizing:border-box;color:{};background:{};border-radius:12px;padding:5%;display:flex;"
      "flex-direction:{};align-items:{};justify-content:center;gap:5%;height:100%;overflow:hidden;"
      "font-family:Inter,Arial,sans-serif;\">",
      color, background, compact ? "row" : "column", compact ? "flex-start" : "center");
  out += fmt::format("<div style=\"font-size:64px;line-height:1;\">{}</div>", glyph);
  out += "<div style=\"min-width:0;\">";
  out += fmt::format("<div style=\"font-size:56px;font-weight:800;line-height:1;\">{}\u00B0{}</div>", roundWhole(temp),
                     fahrenheit ? "F" : "C");
  if (showCondition)
    out += fmt::format("<div style=\"font-size:24px;margin-top:6px;opacity:.82;\">{}</div>", htmlEscape(text));
  if (showLocation)
    out += fmt::format(
        "<div style=\"font-size:22px;font-weight:650;margin-top:10px;white-space:nowrap;overflow:hidden;"
        "text-overflow:ellipsis;\">{}</div>",
        htmlEscape(display));
  if (showFeels || showHumidity) {
    out += "<div style=\"font-size:18px;margin-top:7px;opacity:.72;\">";
    if (showFeels) out += fmt::format("Feels {}\u00B0", formatNoDecimals(feels));
    if (showFeels && showHumidity) out += " &nbsp;\u00B7&nbsp; ";
    if (showHumidity) out += fmt::format("Humidity {}%", roundWhole(humidity));
    out += "</div>";
  }
  out += "<div style=\"font-size:11px;margin-top:8px;opacity:.38;\">Weather data \u00B7 Open-Meteo</div>";
  out += "</div></div>";
  return out;
}

// ---- Widget entries --------------------------------------------------------

std::string rssWidgetHTML(const Json& cfg, WidgetCache& cache, const LayoutServices& services) {
  std::string url = firstNonEmpty(cfg, {"url", "feedUrl", "feed_url"});
  if (url.empty()) return "RSS Feed";
  // Range-checked in 64 bits before narrowing: a huge setting must not wrap
  // into 1..20.
  long long wanted = getInt(cfg, "count", 0);
  if (wanted < 1) wanted = getInt(cfg, "limit", 5);
  int count = wanted < 1 || wanted > 20 ? 5 : static_cast<int>(wanted);
  std::string key = fmt::format("rss|{}|{}", url, count);
  std::string html = cache.cachedInnerHTML(key, [url, count, services](const Context& ctx) {
    auto titles = fetchRSSTitles(url, count, services, ctx);
    if (titles.empty()) return std::string();
    std::string out = "<ul style=\"list-style:none;margin:0;padding:12px;font-size:24px;line-height:1.6;\">";
    for (const auto& t : titles) out += "<li style=\"margin:6px 0;\">&bull; " + htmlEscape(t) + "</li>";
    out += "</ul>";
    return out;
  });
  return html.empty() ? "RSS Feed" : html;
}

std::string weatherWidgetHTML(const Json& cfg, WidgetCache& cache, const LayoutServices& services) {
  std::string place = firstNonEmpty(cfg, {"location", "city", "q"});
  if (place.empty()) return "Weather";
  std::string units = toUpper(trimSpace(cfgString(cfg, "units"))) == "F" ? "F" : "C";
  bool hasCoordinates = cfgIsNumber(cfg, "latitude") && cfgIsNumber(cfg, "longitude");
  double lat = cfgFloat(cfg, "latitude", 0);
  double lon = cfgFloat(cfg, "longitude", 0);
  std::string key = fmt::format("weather|{}|{:.5f}|{:.5f}|{}|{}|{}|{}|{}|{}|{}|{}", place, lat, lon, units,
                                cfgBool(cfg, "showLocation", true), cfgBool(cfg, "showCondition", true),
                                cfgBool(cfg, "showFeelsLike", false), cfgBool(cfg, "showHumidity", false),
                                toLower(trimSpace(cfgString(cfg, "style"))), safeCSSColor(cfgString(cfg, "color"), "#ffffff"),
                                safeCSSColor(cfgString(cfg, "background"), "#050c14"), hasCoordinates);
  // The fetch keeps its own copy of the settings: it runs after the build.
  std::string html = cache.cachedInnerHTML(
      key, [cfg, place, lat, lon, hasCoordinates, units, services](const Context& ctx) {
        return fetchManagedWeatherHTML(cfg, place, lat, lon, hasCoordinates, units, services, ctx);
      });
  if (!html.empty()) return html;
  return "<div style=\"height:100%;display:flex;flex-direction:column;align-items:center;justify-content:center;\">"
         "<b>Weather</b><div style=\"margin-top:8px;opacity:.65;\">Updating " +
         htmlEscape(place) + "\u2026</div></div>";
}

std::string rssWidgetHTML(const Json& cfg) { return rssWidgetHTML(cfg, widgetCache(), layoutServices()); }
std::string weatherWidgetHTML(const Json& cfg) { return weatherWidgetHTML(cfg, widgetCache(), layoutServices()); }

}  // namespace ostrel
