// ostrel-layout: renders one layout record into a self-contained page (with
// hls.min.js beside it when the layout streams IPTV), so a layout can be
// previewed in any browser without a management service.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "layout/page_builder.hpp"
#include "layout/services.hpp"
#include "layout/widget_cache.hpp"
#include "base/file_url.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: ostrel-layout LAYOUT.json OUTPUT.html [--asset ID=PATH]... [--forecast-base URL] "
    "[--geocoding-base URL] [--no-wait]\n"
    "  LAYOUT.json      a layout record, or the service's {\"layout\": ...} reply\n"
    "  --asset ID=PATH  the local file of a media or font asset (repeatable)\n"
    "  --forecast-base, --geocoding-base  Open-Meteo addresses for weather widgets\n"
    "  --no-wait        do not wait for feed and weather fetches before the final write\n";

int usage(std::string_view why) {
  std::fprintf(stderr, "ostrel-layout: %.*s\n%.*s", static_cast<int>(why.size()), why.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

int failInput(const std::string& why) {
  std::fprintf(stderr, "ostrel-layout: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel;
  std::vector<std::string> positional;
  AssetMap assets;
  LayoutServices services = layoutServices();
  bool wait = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string_view opt) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)opt;
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    } else if (a == "--asset") {
      const char* v = value(a);
      if (!v) return usage("--asset needs ID=PATH");
      std::string mapping = v;
      auto eq = mapping.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == mapping.size())
        return usage("--asset needs ID=PATH, got \"" + mapping + "\"");
      // The same cleaned absolute path that the page's file:// address names.
      assets[mapping.substr(0, eq)] = absolutePath(mapping.substr(eq + 1));
    } else if (a == "--forecast-base" || a == "--geocoding-base") {
      const char* v = value(a);
      if (!v) return usage(a + " needs a URL");
      (a == "--forecast-base" ? services.forecastBase : services.geocodingBase) = v;
    } else if (a == "--no-wait") {
      wait = false;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) return usage("expected LAYOUT.json and OUTPUT.html");

  for (const auto& [id, path] : assets) {
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    // A file that is not there yet still gets a page that refers to it: a
    // preview is often about the layout rather than its media. Something
    // other than a file at that path is a mistake.
    if (st.type() == std::filesystem::file_type::not_found) {
      std::fprintf(stderr, "ostrel-layout: asset %s: %s does not exist (the page refers to it anyway)\n", id.c_str(),
                   path.c_str());
      continue;
    }
    if (!std::filesystem::is_regular_file(st))
      return failInput("asset " + id + ": " + path + " is not a readable file");
  }

  auto text = readFile(positional[0]);
  if (!text) return failInput(text.error().message());
  Json j;
  try {
    j = Json::parse(*text);
  } catch (const Json::exception& e) {
    return failInput(positional[0] + ": not valid JSON: " + e.what());
  }
  if (!j.is_object()) return failInput(positional[0] + ": expected a layout object");
  const Json* record = &j;
  if (const Json* inner = jsonFind(j, "layout"); inner && !jsonFind(j, "pages")) {
    if (!inner->is_object()) return failInput(positional[0] + ": \"layout\" is not an object");
    record = inner;
  }
  const Json* pages = jsonFind(*record, "pages");
  if (pages && !pages->is_array()) return failInput(positional[0] + ": \"pages\" is not a list");
  Layout layout = decodeAs<Layout>(*record);

  setLayoutServices(services);
  auto out = std::filesystem::path(positional[1]);
  if (auto r = buildLayoutHtml(layout, assets, out); !r) return failInput("write " + out.string() + ": " + r.error().message());
  // Feed and weather widgets fetch in the background; wait for them and
  // write the page again so the preview shows their content.
  if (wait && widgetCache().fetchesStarted() > 0) {
    widgetCache().waitIdle(std::chrono::seconds(10));
    if (auto r = buildLayoutHtml(layout, assets, out); !r)
      return failInput("write " + out.string() + ": " + r.error().message());
  }
  say("ostrel-layout: wrote {}", out.string());
  return 0;
}
