#include "device/screen_checks.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "base/base64.hpp"
#include "base/file_url.hpp"
#include "base/files.hpp"
#include "base/timefmt.hpp"
#include "base/text.hpp"

namespace ostrel {

namespace fs = std::filesystem;

int64_t clampTestDuration(int64_t seconds) { return std::clamp(seconds, kTestMinSeconds, kTestMaxSeconds); }

std::string testContentPage(const std::string& mediaUrl, const std::string& deviceName,
                            const std::string& localTime) {
  constexpr const char* kFill =
      "position:fixed;inset:0;width:100%;height:100%;object-fit:contain;background:#000;";
  std::string media;
  if (!mediaUrl.empty()) {
    const std::string url = htmlEscape(mediaUrl);
    const std::string lower = toLower(mediaUrl);
    const bool video = lower.find(".mp4") != std::string::npos || lower.find(".webm") != std::string::npos ||
                       lower.find(".mov") != std::string::npos;
    if (video)
      media = "<video src=\"" + url + "\" autoplay muted loop playsinline style=\"" + kFill + "\"></video>";
    else
      media = "<img src=\"" + url + "\" alt=\"\" style=\"" + kFill + "\">";
  }
  std::string page;
  page += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Test content</title><style>\n";
  page += "html,body{margin:0;height:100%;overflow:hidden;font-family:Arial,sans-serif;color:#fff;}\n";
  page += "body{background:linear-gradient(135deg,#0ea5e9 0%,#2563eb 25%,#7c3aed 50%,#db2777 75%,#f59e0b 100%);}\n";
  page += ".panel{position:fixed;inset:0;display:flex;flex-direction:column;align-items:center;"
          "justify-content:center;text-align:center;background:rgba(0,0,0,0.35);}\n";
  page += "h1{font-size:9vmin;margin:0;letter-spacing:0.08em;}\n";
  page += "p{font-size:3vmin;opacity:0.85;margin:1.5vmin 0 0 0;}\n";
  page += "</style></head><body>\n";
  page += media;
  if (!media.empty()) page += "\n";
  page += "<div class=\"panel\"><h1>TEST CONTENT</h1><p>" + htmlEscape(deviceName) + "</p><p>" +
          htmlEscape(localTime) + " &middot; this screen returns to normal content automatically</p></div>\n";
  page += "</body></html>\n";
  return page;
}

std::string localTimeText(TimePoint t) { return formatLocalTime(t, "%Y-%m-%d %H:%M:%S %Z"); }

ClearCacheResult clearCache(const std::string& cacheDir) {
  ClearCacheResult out;
  auto remember = [&](std::string message) {
    if (!out.firstError) out.firstError = Error(std::move(message));
  };
  for (const char* sub : {"media", "layouts"}) {
    const fs::path dir = fs::path(cacheDir) / sub;
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    // A folder that cannot be listed (missing, say) has nothing to clear.
    for (const auto& e : entries) {
      std::error_code rec;
      fs::remove_all(e, rec);
      if (rec) remember("remove " + e.string() + ": " + rec.message());
      else ++out.removed;
    }
  }
  std::error_code ec;
  if (fs::remove(fs::path(cacheDir) / "playlist-cache.json", ec) && !ec) ++out.removed;
  return out;
}

ScreenChecks::ScreenChecks(const ApiClient& client, DeviceHost& host, DeviceActions& actions, const Clock& clock,
                           std::string cacheDir, std::function<std::string()> deviceName)
    : client_(client),
      host_(host),
      actions_(actions),
      clock_(clock),
      cacheDir_(std::move(cacheDir)),
      deviceName_(std::move(deviceName)) {}

Result<void> ScreenChecks::showTestContent(const std::string& mediaUrl, int64_t durationSeconds) {
  const fs::path page = fs::path(cacheDir_) / "test-content.html";
  const TimePoint now = clock_.now();
  if (auto r = writeFileAtomic(page, testContentPage(mediaUrl, deviceName_ ? deviceName_() : "", localTimeText(now)),
                               0644);
      !r)
    return r;
  const int64_t seconds = clampTestDuration(durationSeconds);
  host_.showTakeover(now + std::chrono::seconds(seconds), "test-content", fileUrl(page.string()), seconds);
  return {};
}

Result<std::string> ScreenChecks::captureAndUploadScreenshot(const std::string& token) {
  const fs::path shot = fs::path(cacheDir_) / "screenshot.jpg";
  if (auto r = actions_.screenshot(shot.string()); !r) {
    // A tool that failed half-way may have left a file behind.
    std::error_code ec;
    fs::remove(shot, ec);
    return fail(r.error());
  }
  struct RemoveOnExit {
    fs::path p;
    ~RemoveOnExit() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } cleanup{shot};
  std::error_code ec;
  const auto size = fs::file_size(shot, ec);
  if (ec) return fail("read " + shot.string() + ": " + ec.message());
  // Checked before reading, so an enormous file is never held in memory.
  if (size > static_cast<uintmax_t>(kScreenshotMaxBytes))
    return fail("screenshot too large (" + std::to_string(size) + " bytes)");
  auto data = readFile(shot);
  if (!data) return fail(data.error());
  if (data->size() > static_cast<size_t>(kScreenshotMaxBytes))
    return fail("screenshot too large (" + std::to_string(data->size()) + " bytes)");
  if (auto r = client_.UploadScreenshot(token, base64Encode(*data), "image/jpeg"); !r) return fail(r.error());
  return std::to_string(data->size()) + " bytes uploaded";
}

}  // namespace ostrel
