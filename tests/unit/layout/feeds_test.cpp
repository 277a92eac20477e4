#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>

#include "base/http_server.hpp"
#include "layout/feeds.hpp"
#include "layout/widget_cache.hpp"
#include "layout/widgets.hpp"
#include "support/process.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// ---- Feed parsing ----------------------------------------------------------

TEST(FeedParsing, RssAtomAndStrictness) {
  struct Case {
    const char* name;
    std::string xml;
    int count;
    std::vector<std::string> want;
  } cases[] = {
      {"rss", R"(<?xml version="1.0" encoding="UTF-8"?><rss><channel><title>Chan</title>
         <item><title> One &amp; &lt;two&gt; </title></item><item><title><![CDATA[Three]]></title></item>
         <item><title>  </title></item><item><description>no title</description></item>
         <item><title>Four</title></item></channel></rss>)",
       10, {"One & <two>", "Three", "Four"}},
      {"count", "<rss><channel><item><title>a</title></item><item><title>b</title></item><item><title>c</title></item></channel></rss>",
       2, {"a", "b"}},
      {"atom", R"(<feed xmlns="http://www.w3.org/2005/Atom"><title>F</title><entry><title type="html">A1</title></entry>
         <entry><title>A2</title></entry></feed>)", 5, {"A1", "A2"}},
      {"rss wins over atom", "<rss><channel><item><title>r</title></item></channel><entry><title>e</title></entry></rss>",
       5, {"r"}},
      {"items outside a channel", "<rss><item><title>x</title></item></rss>", 5, {}},
      {"nested text is not the title", "<rss><channel><item><title>a<b>bold</b>c</title></item></channel></rss>", 5, {"ac"}},
      {"undefined entity", "<rss><channel><item><title>&nbsp;x</title></item></channel></rss>", 5, {}},
      {"declared entity", R"(<!DOCTYPE rss [<!ENTITY e "boom">]><rss><channel><item><title>&e;</title></item></channel></rss>)",
       5, {}},
      {"external dtd entity", R"(<!DOCTYPE rss SYSTEM "http://x/rss.dtd"><rss><channel><item><title>&e;</title></item></channel></rss>)",
       5, {}},
      {"latin-1 declaration", R"(<?xml version="1.0" encoding="ISO-8859-1"?><rss><channel><item><title>x</title></item></channel></rss>)",
       5, {}},
      {"utf-8 lower case", R"(<?xml version="1.0" encoding="utf-8"?><rss><channel><item><title>ok</title></item></channel></rss>)",
       5, {"ok"}},
      {"utf-16 bom", std::string("\xFF\xFE<\0r\0", 6), 5, {}},
      {"cut off", "<rss><channel><item><title>a</title></item><item><title>b</ti", 5, {}},
      {"not xml", "{\"json\":true}", 5, {}},
      {"empty", "", 5, {}},
      {"character reference", "<rss><channel><item><title>&#169; 2024</title></item></channel></rss>", 5, {"\u00A9 2024"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFeedTitles(c.xml, c.count), c.want) << c.name;
}

TEST(FeedParsing, BillionLaughsIsRefused) {
  std::string xml = "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">";
  for (int i = 1; i < 10; ++i)
    xml += "<!ENTITY a" + std::to_string(i) + " \"" + std::string(10, '&') + "\">";
  xml += "]><rss><channel><item><title>&a9;</title></item></channel></rss>";
  EXPECT_TRUE(parseFeedTitles(xml, 5).empty());
}

// ---- Query addresses -------------------------------------------------------

TEST(UrlWithQuery, SortedEncodedAndReplaced) {
  auto u = urlWithQuery("http://h:1/v1/search?name=old&z=1#frag", {{"name", "São Paulo & co"}, {"count", "1"}});
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(*u, "http://h:1/v1/search?count=1&name=S%C3%A3o+Paulo+%26+co&z=1#frag");
  EXPECT_FALSE(urlWithQuery("not a url", {}).has_value());
  EXPECT_FALSE(urlWithQuery("://x", {}).has_value());
}

TEST(WeatherCondition, Table) {
  struct Case { long long code; bool day; const char* text; const char* glyph; } cases[] = {
      {0, true, "Clear", "\u2600"}, {0, false, "Clear", "\u263E"}, {1, true, "Partly cloudy", "\u25D2"},
      {2, false, "Partly cloudy", "\u25D2"}, {3, true, "Overcast", "\u2601"}, {45, true, "Fog", "\u224B"},
      {48, true, "Fog", "\u224B"}, {51, true, "Rain", "\u2602"}, {67, true, "Rain", "\u2602"}, {80, true, "Rain", "\u2602"},
      {82, true, "Rain", "\u2602"}, {71, true, "Snow", "\u2744"}, {77, true, "Snow", "\u2744"}, {85, true, "Snow", "\u2744"},
      {86, true, "Snow", "\u2744"}, {95, true, "Thunderstorm", "\u03DF"}, {99, true, "Thunderstorm", "\u03DF"},
      {70, true, "Current conditions", "\u25CC"}, {4, true, "Current conditions", "\u25CC"},
      {-1, true, "Current conditions", "\u25CC"},
      // Codes past 32 bits are not wrapped onto small ones (2^32 and 2^32+3).
      {4294967296LL, true, "Thunderstorm", "\u03DF"}, {4294967299LL, true, "Thunderstorm", "\u03DF"},
      {-4294967296LL, true, "Current conditions", "\u25CC"},
  };
  for (const auto& c : cases) {
    auto [t, g] = weatherCondition(c.code, c.day);
    EXPECT_EQ(t, c.text) << c.code;
    EXPECT_EQ(g, c.glyph) << c.code;
  }
}

// ---- Cache -----------------------------------------------------------------

TEST(WidgetCache, OneFetchPerKeyNeverBlocking) {
  ManualClock clock;
  WidgetCache cache(std::chrono::minutes(10), clock);
  std::latch release(1);
  std::atomic<int> calls{0};
  auto fetch = [&](const Context&) {
    ++calls;
    release.wait();
    return std::string("<b>v") + std::to_string(calls.load()) + "</b>";
  };
  auto t0 = SteadyClock::now();
  EXPECT_EQ(cache.cachedInnerHTML("k", fetch), "");
  EXPECT_EQ(cache.cachedInnerHTML("k", fetch), "");  // the running fetch is not doubled
  EXPECT_LT(SteadyClock::now() - t0, 1s);                   // and nobody waited for it
  release.count_down();
  ASSERT_TRUE(cache.waitIdle(30s));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(cache.cachedInnerHTML("k", fetch), "<b>v1</b>");
  EXPECT_EQ(cache.fetchesStarted(), 1u);

  // Fresh for 10 minutes; then the stale markup is served while it refreshes.
  clock.advance(599s);
  EXPECT_EQ(cache.cachedInnerHTML("k", fetch), "<b>v1</b>");
  EXPECT_EQ(cache.fetchesStarted(), 1u);
  clock.advance(1s);
  EXPECT_EQ(cache.cachedInnerHTML("k", fetch), "<b>v1</b>");
  ASSERT_TRUE(cache.waitIdle(30s));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(cache.cachedInnerHTML("k", fetch), "<b>v2</b>");
}

TEST(WidgetCache, FailedFetchStoresEmptyAndWaitsTenMinutes) {
  ManualClock clock;
  WidgetCache cache(std::chrono::minutes(10), clock);
  std::atomic<int> calls{0};
  auto failing = [&](const Context&) -> std::string {
    ++calls;
    throw std::runtime_error("network down");
  };
  EXPECT_EQ(cache.cachedInnerHTML("k", failing), "");
  ASSERT_TRUE(cache.waitIdle(30s));
  EXPECT_EQ(cache.cachedInnerHTML("k", failing), "");
  ASSERT_TRUE(cache.waitIdle(30s));
  EXPECT_EQ(calls.load(), 1);
  clock.advance(601s);
  cache.cachedInnerHTML("k", failing);
  ASSERT_TRUE(cache.waitIdle(30s));
  EXPECT_EQ(calls.load(), 2);
}

TEST(WidgetCache, DifferentKeysFetchInParallelAndDestructionCancels) {
  std::atomic<int> started{0};
  std::atomic<bool> sawCancel{false};
  {
    WidgetCache cache;
    for (int i = 0; i < 3; ++i)
      cache.cachedInnerHTML(std::string("k").append(std::to_string(i)), [&](const Context& ctx) {
        ++started;
        ctx.wait();  // a long fetch that only the cache's end stops
        sawCancel = true;
        return std::string("late");
      });
    ASSERT_TRUE(testing::eventually([&] { return started.load() == 3; }));
    // Nothing but the cache's end finishes them: not idle, and no need to wait to see it.
    EXPECT_FALSE(cache.waitIdle(0ms));
  }
  EXPECT_TRUE(sawCancel.load());
}

// ---- Feeds and weather against a local server ------------------------------

struct FakeServices {
  std::mutex mu;
  std::vector<std::string> targets;
  std::unique_ptr<HttpServer> server;
  LayoutServices services;

  explicit FakeServices(HttpServer::Handler h) {
    auto s = HttpServer::listen("127.0.0.1", 0, [this, h](const ServerRequest& r) {
      {
        std::lock_guard lk(mu);
        targets.push_back(r.target);
      }
      return h(r);
    });
    EXPECT_TRUE(s.has_value());
    server = std::move(*s);
    services.forecastBase = base();
    services.geocodingBase = base() + "/";
    services.fetchTimeout = 5s;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return targets;
  }
  size_t hits(const std::string& prefix) {
    size_t n = 0;
    for (const auto& t : seen()) n += t.rfind(prefix, 0) == 0;
    return n;
  }
};

std::string rssWith(int items) {
  std::string x = "<rss><channel>";
  for (int i = 1; i <= items; ++i) x += "<item><title>Item " + std::to_string(i) + (i == 1 ? " &amp; <x>" : "") + "</title></item>";
  x = "<?xml version=\"1.0\"?>" + x;
  // The first headline carries characters that must be escaped on the page.
  std::string::size_type p = x.find("<x>");
  x.replace(p, 3, "&lt;x&gt;");
  return x + "</channel></rss>";
}

TEST(RssWidget, PlaceholderThenHeadlinesSharedFetchAndFailures) {
  FakeServices fake([](const ServerRequest& r) {
    if (r.path == "/feed") return ServerResponse::text(200, rssWith(25), "application/rss+xml");
    if (r.path == "/big") return ServerResponse::text(200, "<rss><channel>" + std::string(2 * 1024 * 1024 + 10, ' ') + "</channel></rss>");
    return ServerResponse::notFound();
  });
  WidgetCache cache;
  Json cfg = {{"url", "  " + fake.base() + "/feed "}, {"count", 3}};
  EXPECT_EQ(rssWidgetHTML(cfg, cache, fake.services), "RSS Feed");
  Json twin = {{"feedUrl", fake.base() + "/feed"}, {"limit", 3}};
  EXPECT_EQ(rssWidgetHTML(twin, cache, fake.services), "RSS Feed");
  ASSERT_TRUE(cache.waitIdle(30s));
  EXPECT_EQ(fake.hits("/feed"), 1u);  // same address and number: one fetch
  const std::string want =
      "<ul style=\"list-style:none;margin:0;padding:12px;font-size:24px;line-height:1.6;\">"
      "<li style=\"margin:6px 0;\">&bull; Item 1 &amp; &lt;x&gt;</li>"
      "<li style=\"margin:6px 0;\">&bull; Item 2</li><li style=\"margin:6px 0;\">&bull; Item 3</li></ul>";
  EXPECT_EQ(rssWidgetHTML(cfg, cache, fake.services), want);
  EXPECT_EQ(rssWidgetHTML(twin, cache, fake.services), want);

  struct Count { Json cfg; size_t items; } counts[] = {
      {{{"count", 0}, {"limit", 0}}, 5}, {{{"count", 50}}, 5}, {{{"count", 20}}, 20}, {{{"limit", 7}}, 7}, {{}, 5},
      // 2^32+2 and -2^32+7 are out of range, not 2 and 7.
      {{{"count", 4294967298LL}}, 5}, {{{"count", -4294967289LL}}, 5}, {{{"count", 0}, {"limit", 4294967303LL}}, 5},
  };
  for (auto& c : counts) {
    c.cfg["feed_url"] = fake.base() + "/feed";
    rssWidgetHTML(c.cfg, cache, fake.services);
    ASSERT_TRUE(cache.waitIdle(30s));
    std::string html = rssWidgetHTML(c.cfg, cache, fake.services);
    size_t n = 0;
    for (size_t p = html.find("<li "); p != std::string::npos; p = html.find("<li ", p + 1)) ++n;
    EXPECT_EQ(n, c.items) << c.cfg.dump();
  }

  for (const char* path : {"/missing", "/big"}) {
    Json bad = {{"url", fake.base() + path}};
    EXPECT_EQ(rssWidgetHTML(bad, cache, fake.services), "RSS Feed");
    ASSERT_TRUE(cache.waitIdle(30s));
    EXPECT_EQ(rssWidgetHTML(bad, cache, fake.services), "RSS Feed") << path;
    EXPECT_EQ(fake.hits(path), 1u) << path;  // not asked again within 10 minutes
  }
}

const char* kGeo = R"({"results":[{"name":"Berlin","latitude":52.52437,"longitude":13.41053,"admin1":"Land Berlin","country":"Germany"}]})";
const char* kForecast =
    R"({"current":{"temperature_2m":-0.4,"apparent_temperature":-3.5,"relative_humidity_2m":81.5,"weather_code":0,"is_day":0}})";

TEST(WeatherWidget, LookupForecastAndExactCard) {
  FakeServices fake([](const ServerRequest& r) {
    if (r.path == "/v1/search")
      return r.queryValue("name") == "Berlin" ? ServerResponse::json(200, kGeo) : ServerResponse::json(200, "{}");
    if (r.path == "/v1/forecast") return ServerResponse::json(200, kForecast);
    return ServerResponse::notFound();
  });
  WidgetCache cache;
  Json cfg = {{"location", "Berlin"}, {"units", "f"}, {"showFeelsLike", true}, {"showHumidity", true}, {"style", "COMPACT"},
              {"color", "#ABC"}, {"background", "navy"}};
  EXPECT_EQ(weatherWidgetHTML(cfg, cache, fake.services),
            "<div style=\"height:100%;display:flex;flex-direction:column;align-items:center;justify-content:center;\">"
            "<b>Weather</b><div style=\"margin-top:8px;opacity:.65;\">Updating Berlin\u2026</div></div>");
  ASSERT_TRUE(cache.waitIdle(30s));
  EXPECT_EQ(weatherWidgetHTML(cfg, cache, fake.services),
            "<div style=\"box-sizing:border-box;color:#ABC;background:#050c14;border-radius:12px;padding:5%;display:flex;"
            "flex-direction:row;align-items:flex-start;justify-content:center;gap:5%;height:100%;overflow:hidden;"
            "font-family:Inter,Arial,sans-serif;\"><div style=\"font-size:64px;line-height:1;\">\u263E</div>"
            "<div style=\"min-width:0;\"><div style=\"font-size:56px;font-weight:800;line-height:1;\">0\u00B0F</div>"
            "<div style=\"font-size:24px;margin-top:6px;opacity:.82;\">Clear</div>"
            "<div style=\"font-size:22px;font-weight:650;margin-top:10px;white-space:nowrap;overflow:hidden;"
            "text-overflow:ellipsis;\">Berlin, Land Berlin, Germany</div>"
            "<div style=\"font-size:18px;margin-top:7px;opacity:.72;\">Feels -4\u00B0 &nbsp;\u00B7&nbsp; Humidity 82%</div>"
            "<div style=\"font-size:11px;margin-top:8px;opacity:.38;\">Weather data \u00B7 Open-Meteo</div></div></div>");
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "/v1/search?count=1&format=json&language=en&name=Berlin");
  EXPECT_EQ(seen[1],
            "/v1/forecast?current=temperature_2m%2Capparent_temperature%2Crelative_humidity_2m%2Cweather_code%2Cis_day"
            "&latitude=52.524370&longitude=13.410530&temperature_unit=fahrenheit&timezone=auto");
}

TEST(WeatherWidget, CoordinatesSkipTheLookupAndColoursKeepTheirOwnEntry) {
  FakeServices fake([](const ServerRequest& r) {
    if (r.path == "/v1/forecast") return ServerResponse::json(200, kForecast);
    return ServerResponse::json(200, kGeo);
  });
  WidgetCache cache;
  Json red = {{"city", "My <Place>"}, {"latitude", 1.5}, {"longitude", -2}, {"color", "#f00"}, {"showCondition", false},
              {"showLocation", "no"}};
  Json blue = red;
  blue["color"] = "#00f";
  weatherWidgetHTML(red, cache, fake.services);
  weatherWidgetHTML(blue, cache, fake.services);
  ASSERT_TRUE(cache.waitIdle(30s));
  std::string r = weatherWidgetHTML(red, cache, fake.services), b = weatherWidgetHTML(blue, cache, fake.services);
  EXPECT_NE(r.find("color:#f00;"), std::string::npos);
  EXPECT_NE(b.find("color:#00f;"), std::string::npos);
  EXPECT_NE(r.find(">My &lt;Place&gt;</div>"), std::string::npos);  // place as given, escaped
  EXPECT_EQ(r.find(">Clear<"), std::string::npos);
  EXPECT_NE(r.find("0\u00B0C"), std::string::npos);
  EXPECT_EQ(fake.hits("/v1/search"), 0u);
  EXPECT_EQ(fake.hits("/v1/forecast?current="), 2u);
  EXPECT_NE(fake.seen()[0].find("latitude=1.500000&longitude=-2.000000&temperature_unit=celsius"), std::string::npos);
}

TEST(WeatherWidget, CodeAndDayPastThirtyTwoBits) {
  // Each place's latitude picks its forecast: 2^32 must not read as 0.
  struct Case { const char* current; const char* text; const char* glyph; } cases[] = {
      {R"({"temperature_2m":20,"weather_code":0,"is_day":4294967296})", "Clear", "\u2600"},
      {R"({"temperature_2m":20,"weather_code":0,"is_day":0.5})", "Clear", "\u263E"},
      {R"({"temperature_2m":20,"weather_code":4294967299,"is_day":1})", "Thunderstorm", "\u03DF"},
  };
  FakeServices fake([&cases](const ServerRequest& r) {
    for (size_t i = 0; i < std::size(cases); ++i)
      if (r.queryValue("latitude") == std::to_string(i + 1) + ".000000")
        return ServerResponse::json(200, std::string(R"({"current":)") + cases[i].current + "}");
    return ServerResponse::notFound();
  });
  WidgetCache cache;
  for (size_t i = 0; i < std::size(cases); ++i) {
    Json cfg = {{"city", std::string("P").append(std::to_string(i))}, {"latitude", i + 1}, {"longitude", 0}};
    weatherWidgetHTML(cfg, cache, fake.services);
    ASSERT_TRUE(cache.waitIdle(30s));
    std::string html = weatherWidgetHTML(cfg, cache, fake.services);
    EXPECT_NE(html.find(std::string("line-height:1;\">") + cases[i].glyph + "</div>"), std::string::npos) << html;
    EXPECT_NE(html.find(std::string("opacity:.82;\">") + cases[i].text + "</div>"), std::string::npos) << html;
  }
}

// The card is made from a reply already fetched; numbers far past any
// weather are held to a whole number's range instead of overflowing it.
TEST(WeatherCard, HugeNumbersShowHeldToTheirRange) {
  struct Case { const char* current; const char* temperature; const char* humidity; } cases[] = {
      {R"({"temperature_2m":1e300,"relative_humidity_2m":-1e300,"weather_code":0})", "1000000000000000\u00B0C",
       "Humidity -1000000000000000%"},
      {R"({"temperature_2m":-2.5,"relative_humidity_2m":99.5,"weather_code":1e300})", "-3\u00B0C", "Humidity 100%"},
      {R"({"temperature_2m":-0.4,"relative_humidity_2m":0,"weather_code":-1e300})", ">0\u00B0C", "Humidity 0%"},
  };
  for (const auto& c : cases) {
    const Json forecast = {{"current", Json::parse(c.current)}};
    const std::string card = weatherCardHTML({{"showHumidity", true}}, forecast, "Here", false);
    EXPECT_NE(card.find(c.temperature), std::string::npos) << card;
    EXPECT_NE(card.find(c.humidity), std::string::npos) << card;
  }
  EXPECT_EQ(weatherCardHTML({}, {{"current", {{"temperature_2m", 1}}}}, "Here", false), "");
}

TEST(WeatherWidget, UnknownPlaceOrBadForecastLeavesTheUpdatingCard) {
  FakeServices fake([](const ServerRequest& r) {
    if (r.path == "/v1/search")
      return r.queryValue("name") == "Nowhere" ? ServerResponse::json(200, R"({"results":[]})") : ServerResponse::json(200, kGeo);
    return ServerResponse::json(200, R"({"current":{}})");
  });
  WidgetCache cache;
  for (const char* place : {"Nowhere", "Berlin"}) {
    Json cfg = {{"q", place}};
    std::string first = weatherWidgetHTML(cfg, cache, fake.services);
    ASSERT_TRUE(cache.waitIdle(30s));
    EXPECT_EQ(weatherWidgetHTML(cfg, cache, fake.services), first) << place;
    EXPECT_NE(first.find("Updating " + std::string(place)), std::string::npos);
  }
  EXPECT_EQ(fake.hits("/v1/forecast"), 1u);  // only the found place asked for a forecast
}

TEST(WeatherWidget, GeocodeDisplayName) {
  FakeServices fake([](const ServerRequest& r) {
    std::string n = r.queryValue("name");
    if (n == "a") return ServerResponse::json(200, R"({"results":[{"name":"Paris","latitude":1,"longitude":2,"admin1":"Paris","country":"France"}]})");
    if (n == "b") return ServerResponse::json(200, R"({"results":[{"name":"Monaco","latitude":1,"longitude":2,"admin1":"","country":"Monaco"}]})");
    if (n == "c") return ServerResponse::json(200, R"({"results":[{"name":"X","latitude":"1","longitude":2}]})");
    return ServerResponse::text(500, "down");
  });
  auto ctx = Context::background();
  auto a = geocodeWeatherLocation("a", fake.services, ctx);
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.name, "Paris, France");
  EXPECT_DOUBLE_EQ(a.longitude, 2);
  EXPECT_EQ(geocodeWeatherLocation("b", fake.services, ctx).name, "Monaco, Monaco");
  EXPECT_FALSE(geocodeWeatherLocation("c", fake.services, ctx).found);
  EXPECT_FALSE(geocodeWeatherLocation("d", fake.services, ctx).found);
}

}  // namespace
}  // namespace ostrel
