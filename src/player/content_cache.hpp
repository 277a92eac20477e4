#pragma once
// The content cache: layout records and media files under "cacheDir", and the
// preparation of one playlist item into a ready page.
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
// Plain GET to a temporary file beside path, renamed over path when complete.
Result<void> downloadFile(const std::string& url, const std::string& path);
// The display time of an item: its own when at least 1, else the sum of the
// page durations, else 10 seconds.
int64_t displaySeconds(int64_t itemSeconds, const Layout& layout);

class TokenSource;

// Layout records under cacheDir/layouts, media files under cacheDir/media and
// the generated pages beside the records. Offline, the last record and every
// complete media file stand in for the service.
class ContentCache {
public:
  ContentCache(std::string cacheDir, const ApiClient& client, const TokenSource& tokens);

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
};

}  // namespace ostrel
