// Page build cost: a 10-page layout of 200 widgets of every kind, assembled
// in memory and written to disk. Reported per page and per widget.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "layout/page_builder.hpp"
#include "layout/services.hpp"

namespace {

using namespace ostrel;

constexpr int kPages = 10;
constexpr int kWidgetsPerPage = 20;

Layout benchLayout() {
  const char* configs[][2] = {
      {"TEXT", R"({"text":"Opening hours: Monday to Friday 8 to 18 & Saturday 9 to 14","fontSize":40,"bold":true,"fontFamily":"Inter, sans-serif","fontAssetId":"font"})"},
      {"CLOCK", R"({"format":"HH:mm:ss","timezone":"Europe/Berlin","fontSize":48})"},
      {"MEDIA", R"({"assetId":"video","fit":"contain"})"},
      {"MEDIA", R"({"assetId":"image"})"},
      {"SHAPE", R"({"kind":"STAR","fill":"#ff0","stroke":"#000","strokeWidth":2,"opacity":0.8,"rotation":15})"},
      {"ICON", R"({"badge":true,"elements":[{"tag":"path","attrs":{"d":"M12 2L2 7l10 5 10-5-10-5z","strokeWidth":1.5,"fill":"none","stroke":"currentColor"}},{"tag":"circle","attrs":{"cx":12,"cy":12,"r":3}}]})"},
      {"QRCODE", R"({"qrPath":"M0 0h7v7H0zM26 0h7v7h-7zM0 26h7v7H0zM9 9h1v1H9zM11 11h2v2h-2z","label":"Scan for the menu"})"},
      {"WEBPAGE", R"({"url":"https://example.com/dashboard?id=7&view=full"})"},
      {"IPTV", R"({"url":"https://tv.example/live/index.m3u8","fallback":"https://tv.example/poster.jpg","retry":5})"},
      {"RSS", R"({"url":"http://127.0.0.1:9/feed.xml","count":5})"},
  };
  Layout l;
  l.id = "bench";
  l.canvasWidth = 1920;
  l.canvasHeight = 1080;
  for (int p = 0; p < kPages; ++p) {
    LayoutPage page;
    page.orderIndex = kPages - p;
    page.durationSec = 10 + p;
    for (int w = 0; w < kWidgetsPerPage; ++w) {
      const auto& c = configs[(p * kWidgetsPerPage + w) % std::size(configs)];
      LayoutWidget widget;
      widget.type = c[0];
      widget.x = 40 * w;
      widget.y = 30 * w;
      widget.width = 400;
      widget.height = 200;
      widget.zIndex = kWidgetsPerPage - w;
      widget.configJson = Json::parse(c[1]);
      page.widgets.push_back(std::move(widget));
    }
    l.pages.push_back(std::move(page));
  }
  return l;
}

const AssetMap kAssets{{"video", "/var/cache/ostrel/media/video.mp4"},
                       {"image", "/var/cache/ostrel/media/image.jpg"},
                       {"font", "/var/cache/ostrel/fonts/brand.woff2"}};

void setCounters(benchmark::State& state) {
  auto n = static_cast<double>(state.iterations());
  state.counters["per_page"] = benchmark::Counter(n * kPages, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["per_widget"] =
      benchmark::Counter(n * kPages * kWidgetsPerPage, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_LayoutHtmlInMemory(benchmark::State& state) {
  Layout l = benchLayout();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string html = layoutHtml(l, kAssets);
    bytes = html.size();
    benchmark::DoNotOptimize(html);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
  setCounters(state);
}
BENCHMARK(BM_LayoutHtmlInMemory);

void BM_BuildLayoutHtmlToFile(benchmark::State& state) {
  Layout l = benchLayout();
  auto dir = std::filesystem::temp_directory_path() / ("ostrel-bench-" + std::to_string(::getpid()));
  for (auto _ : state) {
    auto r = buildLayoutHtml(l, kAssets, dir / "bench.html");
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  setCounters(state);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BuildLayoutHtmlToFile);

}  // namespace
