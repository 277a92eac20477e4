#pragma once
// The content cache: layout records and media files under "cacheDir", and the
// preparation of one playlist item into a ready page.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/records.hpp"
#include "base/error.hpp"

namespace ostrel {

struct PreparedPage {
  std::string path;     // the generated page
  int64_t seconds = 0;  // display time
};

// Refuses ids that could name a file outside their folder.
Result<void> checkCacheId(std::string_view id);
std::vector<std::string> collectAssetIds(const Layout& layout);
std::string fileExtension(std::string_view url);
// What a media download may cost the screen: a file larger than maxBytes is
// refused (before the transfer when its size is announced, else as it
// arrives), and a transfer slower than minBytesPerSecond over window is cut,
// so that the page is built without that asset rather than waiting on it.
struct DownloadLimits {
  uint64_t maxBytes = uint64_t{2048} << 20;
  long minBytesPerSecond = 1024;
  std::chrono::seconds window{60};
};
// The limits for a "maxMediaMB" setting (below 1: the default).
DownloadLimits downloadLimitsFor(int64_t maxMediaMB);

// Plain GET to a temporary file beside path, renamed over path when complete.
// A failed, cut or refused download leaves nothing behind.
Result<void> downloadFile(const std::string& url, const std::string& path, const DownloadLimits& limits = {});
// The display time of an item: its own when at least 1, else the sum of the
// page durations, else 10 seconds.
int64_t displaySeconds(int64_t itemSeconds, const Layout& layout);

class TokenSource;

// Layout records under cacheDir/layouts, media files under cacheDir/media and
// the generated pages beside the records. Offline, the last record and every
// complete media file stand in for the service.
class ContentCache {
public:
  ContentCache(std::string cacheDir, const ApiClient& client, const TokenSource& tokens,
               DownloadLimits limits = {});

  const std::string& cacheDir() const { return cacheDir_; }
  // The folders of the cache (and the kiosk browser's profile).
  Result<void> ensureCacheDirs() const;

  Result<PreparedPage> prepareLayoutHtml(const PlaylistItem& item);
  Result<Layout> loadLayout(const std::string& layoutId);
  Result<std::map<std::string, std::string>> ensureAssets(const Layout& layout);
  Result<std::string> ensureMedia(const std::string& assetId);
  // The complete cached file of an asset, whatever its extension.
  std::optional<std::string> cachedMediaFile(const std::string& assetId) const;

private:
  const std::string cacheDir_;
  const ApiClient& client_;
  const TokenSource& tokens_;
  const DownloadLimits limits_;
};

}  // namespace ostrel
