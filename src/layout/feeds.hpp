#pragma once
// Feed and weather widgets: fetched by the player, written into the page as
// static markup, served from the widget cache so a page build never waits.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "layout/services.hpp"
#include "layout/widget_cache.hpp"

namespace ostrel {

// Headlines of an RSS (root/channel/item/title) or Atom (root/entry/title)
// document; nothing when the document is not strictly well-formed UTF-8 XML
// or uses an entity XML itself does not define.
std::vector<std::string> parseFeedTitles(std::string_view xml, int count);
std::vector<std::string> fetchRSSTitles(const std::string& feedURL, int count, const LayoutServices& services,
                                        const Context& ctx);

struct GeoPlace {
  std::string name;
  bool found = false;
  double latitude = 0;
  double longitude = 0;
};
// The first place of a geocoding reply; not found when it has no result with
// numeric coordinates.
GeoPlace geocodingPlace(const Json& reply);
GeoPlace geocodeWeatherLocation(const std::string& city, const LayoutServices& services, const Context& ctx);

std::string fetchManagedWeatherHTML(const Json& cfg, const std::string& city, double latitude, double longitude,
                                    bool hasCoordinates, const std::string& units, const LayoutServices& services,
                                    const Context& ctx);

// The weather card for a forecast reply ("current" with at least the
// temperature and the weather code as numbers), or "" for one without them.
// display: the place's name as shown.
std::string weatherCardHTML(const Json& cfg, const Json& forecast, const std::string& display, bool fahrenheit);
// Condition text and glyph of a WMO weather code.
std::pair<std::string, std::string> weatherCondition(long long code, bool isDay);

// base with each parameter set in its query (same names replaced), the query
// form-encoded with keys in alphabetical order.
Result<std::string> urlWithQuery(std::string_view base, const std::vector<std::pair<std::string, std::string>>& params);

// The widgets' inner markup with an explicit cache and services (the plain
// rssWidgetHTML/weatherWidgetHTML use the process-wide ones).
std::string rssWidgetHTML(const Json& cfg, WidgetCache& cache, const LayoutServices& services);
std::string weatherWidgetHTML(const Json& cfg, WidgetCache& cache, const LayoutServices& services);

}  // namespace ostrel
