#include "player/content_cache.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "api/api_error.hpp"
#include "base/file_names.hpp"
#include "base/files.hpp"
#include "base/storage_notice.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "layout/page_builder.hpp"
#include "layout/settings.hpp"
#include "player/device_token.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

const char* const kMediaExtensions[] = {".mp4", ".mov", ".webm", ".jpg", ".jpeg", ".png", ".gif"};

// One lock per cache file: the playback loop and the override loop may
// prepare the same layout or asset at once, and must not share a temporary
// file or interleave a record write.
std::mutex& fileLock(const std::string& path) {
  static std::mutex registryMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lk(registryMu);
  auto& m = locks[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace

Result<void> checkCacheId(std::string_view id) { return checkFileNameId(id); }

std::vector<std::string> collectAssetIds(const Layout& layout) {
  std::vector<std::string> out;
  auto add = [&](const std::string& id) {
    if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  };
  for (const auto& page : layout.pages)
    for (const auto& w : page.widgets) {
      // The same exact-key readers as the page builder: an id the page would
      // not use must not be fetched (nor, on an auth failure, drop the layout).
      if (toUpper(w.type) == "MEDIA") add(cfgString(w.configJson, "assetId"));
      add(cfgString(w.configJson, "fontAssetId"));
    }
  return out;
}

std::string fileExtension(std::string_view url) {
  std::string lower = toLower(url);
  for (const char* ext : kMediaExtensions)
    if (lower.find(ext) != std::string::npos) return ext;
  return ".bin";
}

int64_t displaySeconds(int64_t itemSeconds, const Layout& layout) {
  if (itemSeconds >= 1) return itemSeconds;
  int64_t sum = 0;
  for (const auto& p : layout.pages)
    if (p.durationSec > 0) {
      // Page times from the service may be absurd; the sum saturates.
      sum = p.durationSec > std::numeric_limits<int64_t>::max() - sum ? std::numeric_limits<int64_t>::max()
                                                                       : sum + p.durationSec;
    }
  return sum < 1 ? 10 : sum;
}

namespace {

// The caller holds the file's lock.
Result<void> downloadLocked(const std::string& url, const fs::path& target, const DownloadLimits& limits) {
  if (auto r = makeDirs(target.parent_path()); !r) return r;
  fs::path tmp = target;
  tmp += ".tmp";
  HttpRequest req;
  req.url = url;
  // A big video may take long on a fast enough line: there is no overall
  // limit, only the speed floor, so that a trickle cannot hold the playlist
  // off the screen.
  req.timeout = std::chrono::milliseconds(0);
  req.stallTimeout = limits.window;
  req.stallBytesPerSecond = limits.minBytesPerSecond;
  req.maxFileBytes = limits.maxBytes;
  req.outputFile = tmp;
  auto r = httpDo(req);
  std::error_code ec;
  if (!r) {
    fs::remove(tmp, ec);
    storageNotice().failed(target, r.error());
    return fail(r.error());
  }
  if (r->status > 299) {
    fs::remove(tmp, ec);
    return fail("download failed: " + clipText(r->statusText));
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    Error e = errnoError("rename " + tmp.string() + " " + target.string() + ": " + ec.message(), ec.value());
    fs::remove(tmp, ec);
    storageNotice().failed(target, e);
    return fail(e);
  }
  storageNotice().saved(target);
  return {};
}

}  // namespace

DownloadLimits downloadLimitsFor(int64_t maxMediaMB) {
  DownloadLimits limits;
  // Beyond 2^43 MiB the byte count would not fit; no file is that large.
  if (maxMediaMB >= 1) limits.maxBytes = static_cast<uint64_t>(std::min<int64_t>(maxMediaMB, int64_t{1} << 43)) << 20;
  return limits;
}

Result<void> downloadFile(const std::string& url, const std::string& path, const DownloadLimits& limits) {
  std::lock_guard lk(fileLock(path));
  return downloadLocked(url, path, limits);
}

ContentCache::ContentCache(std::string cacheDir, const ApiClient& client, const TokenSource& tokens,
                           DownloadLimits limits)
    : cacheDir_(std::move(cacheDir)), client_(client), tokens_(tokens), limits_(limits) {}

Result<void> ContentCache::ensureCacheDirs() const {
  // The cache holds playlist.json with the beacon's key and the key of the
  // single-instance guard: this account's alone.
  if (auto r = makePrivateDir(cacheDir_); !r) return r;
  for (const char* sub : {"layouts", "media", "chromium"}) {
    if (auto r = makeDirs(fs::path(cacheDir_) / sub); !r) return r;
  }
  return {};
}

Result<Layout> ContentCache::loadLayout(const std::string& layoutId) {
  if (layoutId.empty()) return fail("layoutId missing");
  if (auto r = checkCacheId(layoutId); !r) return fail(r.error());
  fs::path record = fs::path(cacheDir_) / "layouts" / (layoutId + ".json");
  auto token = tokens_.usableToken();
  if (!token) return fail("missing token");
  auto layout = client_.GetLayout(*token, layoutId);
  if (!layout) {
    // Offline: the last record we saw keeps the screen going.
    if (auto text = readFile(record)) {
      auto j = parseFirstJson(*text);
      if (j && j->is_object()) return decodeAs<Layout>(*j);
    }
    return fail(layout.error());
  }
  {
    std::lock_guard lk(fileLock(record.string()));
    (void)writeFileAtomic(record, encodeRecord(*layout).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  return layout;
}

std::optional<std::string> ContentCache::cachedMediaFile(const std::string& assetId) const {
  fs::path dir = fs::path(cacheDir_) / "media";
  std::vector<std::string> exts(std::begin(kMediaExtensions), std::end(kMediaExtensions));
  exts.push_back(".bin");
  for (const auto& ext : exts) {
    fs::path p = dir / (assetId + ext);
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p.string();
  }
  return std::nullopt;
}

Result<std::string> ContentCache::ensureMedia(const std::string& assetId) {
  if (auto r = checkCacheId(assetId); !r) return fail(r.error());
  auto token = tokens_.usableToken();
  if (!token) return fail("missing token");
  auto media = client_.GetMedia(*token, assetId);
  if (!media) {
    // A screen that loses its service keeps the pictures and videos it already
    // has: a complete file in the cache stands in for the lookup.
    if (!isAuthError(media.error()))
      if (auto cached = cachedMediaFile(assetId)) return *cached;
    return fail(media.error());
  }
  std::string source = !media->playbackUrl.empty() ? media->playbackUrl : media->url;
  if (source.empty()) return fail("no media url");
  std::string path = (fs::path(cacheDir_) / "media" / (assetId + fileExtension(source))).string();
  std::error_code ec;
  // Checked under the file's lock: a second preparation of the same asset
  // waits for the first download instead of repeating it.
  std::lock_guard lk(fileLock(path));
  if (fs::exists(path, ec)) return path;
  // While the disk is full each cycle tries again; it is said only once.
  if (!storageNotice().full()) say("media: downloading {} ...", assetId);
  if (auto r = downloadLocked(source, path, limits_); !r) return fail(r.error());
  say("media: {} ready ({} bytes)", assetId, fs::file_size(path, ec));
  return path;
}

Result<AssetMap> ContentCache::ensureAssets(const Layout& layout) {
  AssetMap map;
  for (const auto& id : collectAssetIds(layout)) {
    auto r = ensureMedia(id);
    if (!r) {
      if (isAuthError(r.error())) return fail(r.error());
      // A full disk has been reported once already; the asset is tried
      // again at the next preparation.
      if (!isNoSpace(r.error())) say("media download error: {}", r.error().message());
      continue;
    }
    map[id] = *r;
  }
  return map;
}

Result<PreparedPage> ContentCache::prepareLayoutHtml(const PlaylistItem& item) {
  auto layout = loadLayout(item.layoutId);
  if (!layout) return fail(layout.error());
  auto assets = ensureAssets(*layout);
  if (!assets) return fail(assets.error());
  fs::path page = fs::path(cacheDir_) / "layouts" / (item.layoutId + ".html");
  {
    std::lock_guard lk(fileLock(page.string()));
    if (auto r = buildLayoutHtml(*layout, *assets, page); !r) {
      // A full disk keeps the page built last time on the screen: what the
      // player has goes on playing until there is room for the new one.
      std::error_code ec;
      if (!isNoSpace(r.error()) || !fs::is_regular_file(page, ec)) return fail(r.error());
    }
  }
  return PreparedPage{page.string(), displaySeconds(item.durationSeconds, *layout)};
}

}  // namespace ostrel
