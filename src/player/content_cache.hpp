#pragma once
// The content cache: layout records and media files under "cacheDir", and the
// preparation of one playlist item into a ready page.
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace ostrel
