#pragma once
// Three ways for an operator to check and repair a screen from afar: a test
// card on the screen for a while, a picture of what the screen shows, and
// throwing away the downloaded content so that it is fetched afresh.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "api/client.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "device/actions.hpp"
#include "device/host.hpp"

namespace ostrel {

inline constexpr int64_t kTestMinSeconds = 3;
inline constexpr int64_t kTestMaxSeconds = 300;
inline constexpr int64_t kScreenshotMaxBytes = 4194304;

int64_t clampTestDuration(int64_t seconds);
// The test card: a bright gradient, "TEST CONTENT", the device's name and the
// local time; with a picture or a looping video behind it when mediaUrl is
// given (a video when the address mentions .mp4, .webm or .mov).
std::string testContentPage(const std::string& mediaUrl, const std::string& deviceName,
                            const std::string& localTime);
// "2026-12-17 09:30:05 CET": the machine's local time with its zone.
std::string localTimeText(TimePoint t);

struct ClearCacheResult {
  int removed = 0;
  std::optional<Error> firstError;
};
// Empties media/ and layouts/ of cacheDir and removes playlist-cache.json;
// goes on after an error and reports the first.
ClearCacheResult clearCache(const std::string& cacheDir);

class ScreenChecks {
public:
  ScreenChecks(const ApiClient& client, DeviceHost& host, DeviceActions& actions, const Clock& clock,
               std::string cacheDir, std::function<std::string()> deviceName);

  // Writes test-content.html and shows it alone for the clamped duration.
  Result<void> showTestContent(const std::string& mediaUrl, int64_t durationSeconds);
  // Captures the screen and uploads it; "%d bytes uploaded".
  Result<std::string> captureAndUploadScreenshot(const std::string& token);
  ClearCacheResult clearCache() const { return ostrel::clearCache(cacheDir_); }

private:
  const ApiClient& client_;
  DeviceHost& host_;
  DeviceActions& actions_;
  const Clock& clock_;
  const std::string cacheDir_;
  std::function<std::string()> deviceName_;
};

}  // namespace ostrel
