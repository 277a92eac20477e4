#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <fstream>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <curl/curl.h>
#include <functional>

#include "support/raw_server.hpp"
#include "base/http_client.hpp"

#include "base/files.hpp"
#include "player/content_cache.hpp"
#include "player/device_token.hpp"
#include "support/fake_service.hpp"
#include "support/process.hpp"

using namespace ostrel;
using ostrel::testing::FakeService;
namespace fs = std::filesystem;

namespace {

const char* kLayout = R"({"layout":{"id":"L1","name":"Lobby","canvasWidth":1920,"canvasHeight":1080,"pages":[
  {"id":"p1","name":"one","orderIndex":0,"durationSec":7,"widgets":[
    {"id":"w1","type":"media","x":0,"y":0,"width":100,"height":100,"zIndex":1,"configJson":{"assetId":"img1"}},
    {"id":"w2","type":"TEXT","x":0,"y":0,"width":100,"height":100,"zIndex":2,"configJson":{"text":"Hi","fontAssetId":"font1"}}]},
  {"id":"p2","name":"two","orderIndex":1,"durationSec":-3,"widgets":[
    {"id":"w3","type":"text","configJson":{"text":"Again","fontAssetId":"font1"}},
    {"id":"w4","type":"MEDIA","configJson":{"assetId":42}}]}]}})";

// A token that the test sets or takes away.
struct SettableToken : TokenSource {
  mutable std::mutex mu;
  std::string token = "tok";
  std::optional<std::string> usableToken() const override {
    std::lock_guard lk(mu);
    if (token.empty()) return std::nullopt;
    return token;
  }
  void clear() {
    std::lock_guard lk(mu);
    token.clear();
  }
};

class ContentCacheTest : public ::testing::Test {
protected:
  void SetUp() override {
    client = std::make_unique<ApiClient>(svc.url());
    cache = std::make_unique<ContentCache>((dir / "cache").string(), *client, tokens);
    ASSERT_TRUE(cache->ensureCacheDirs());
    svc.script("/player/layouts/L1", {{200, kLayout}});
    svc.script("/player/media/img1", {{200, R"({"url":")" + svc.url() + R"(/files/pic.PNG?sig=1","playbackUrl":""})"}});
    svc.script("/player/media/font1", {{200, R"({"url":")" + svc.url() + R"(/files/font"})"}});
    svc.script("/files/pic.PNG", {{200, "PNGDATA", "image/png"}});
    svc.script("/files/font", {{200, "FONTDATA", "font/woff2"}});
  }

  fs::path media(const std::string& name) { return dir / "cache" / "media" / name; }

  FakeService svc;
  SettableToken tokens;
  std::unique_ptr<ApiClient> client;
  std::unique_ptr<ContentCache> cache;
  ostrel::testing::TempDir tmp;
  fs::path dir = tmp.path();
};

}  // namespace

TEST_F(ContentCacheTest, PreparesPageWithMediaAndFontsAndCachesTheRecord) {
  PlaylistItem item;
  item.layoutId = "L1";
  auto page = cache->prepareLayoutHtml(item);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->path, (dir / "cache" / "layouts" / "L1.html").string());
  EXPECT_EQ(page->seconds, 7);  // only positive page durations count
  EXPECT_EQ(*readFile(media("img1.png")), "PNGDATA");
  EXPECT_EQ(*readFile(media("font1.bin")), "FONTDATA");
  EXPECT_FALSE(fs::exists(media("img1.png.tmp")));
  std::string html = *readFile(page->path);
  EXPECT_NE(html.find("img1.png"), std::string::npos);
  auto record = Json::parse(*readFile(dir / "cache" / "layouts" / "L1.json"));
  EXPECT_EQ(record["pages"][0]["widgets"][1]["configJson"]["fontAssetId"], "font1");
  // Each asset is looked up once per preparation, downloaded only once ever.
  EXPECT_EQ(svc.seen("/player/media/font1").size(), 1u);
  ASSERT_TRUE(cache->prepareLayoutHtml(item));
  EXPECT_EQ(svc.seen("/files/pic.PNG").size(), 1u);
  EXPECT_EQ(svc.seen("/player/media/img1").size(), 2u);
  EXPECT_EQ(svc.seen("/player/layouts/L1")[0].header("Authorization"), "Bearer tok");

  item.durationSeconds = 30;
  EXPECT_EQ(cache->prepareLayoutHtml(item)->seconds, 30);
}

TEST_F(ContentCacheTest, OfflineUsesCachedRecordAndCachedMedia) {
  PlaylistItem item;
  item.layoutId = "L1";
  ASSERT_TRUE(cache->prepareLayoutHtml(item));
  // The service goes away.
  svc.script("/player/layouts/L1", {{503, "down"}});
  svc.script("/player/media/img1", {{503, "down"}});
  svc.script("/player/media/font1", {{503, "down"}});
  auto page = cache->prepareLayoutHtml(item);
  ASSERT_TRUE(page) << page.error().message();
  std::string html = *readFile(page->path);
  EXPECT_NE(html.find("img1.png"), std::string::npos) << "cached media must stay on screen";
  // Without a cached record the fetch error is returned.
  item.layoutId = "L2";
  svc.script("/player/layouts/L2", {{503, "down"}});
  auto missing = cache->prepareLayoutHtml(item);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "api error (503): down");
}

TEST_F(ContentCacheTest, AuthFailureOnAnAssetAbortsOtherFailuresDropIt) {
  PlaylistItem item;
  item.layoutId = "L1";
  svc.script("/player/media/font1", {{404, ""}});
  auto page = cache->prepareLayoutHtml(item);
  ASSERT_TRUE(page);
  EXPECT_TRUE(fs::exists(media("img1.png")));
  EXPECT_FALSE(fs::exists(media("font1.bin")));

  svc.script("/player/media/img1", {{401, R"({"error":"bad token"})"}});
  fs::remove(media("img1.png"));
  auto denied = cache->prepareLayoutHtml(item);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(isAuthError(denied.error()));
  // A rejected token never falls back to cached files.
  svc.script("/player/media/img1", {{200, R"({"url":")" + svc.url() + R"(/files/pic.PNG"})"}});
  ASSERT_TRUE(cache->prepareLayoutHtml(item));
  svc.script("/player/media/img1", {{403, "forbidden"}});
  EXPECT_FALSE(cache->ensureMedia("img1"));
}

TEST_F(ContentCacheTest, DownloadErrorsLeaveNoFile) {
  svc.script("/player/media/img1", {{200, R"({"url":")" + svc.url() + R"(/files/gone.mp4"})"}});
  svc.script("/files/gone.mp4", {{404, ""}});
  auto r = cache->ensureMedia("img1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "download failed: 404 Not Found");
  EXPECT_FALSE(fs::exists(media("img1.mp4")));
  EXPECT_FALSE(fs::exists(media("img1.mp4.tmp")));
  svc.script("/player/media/img1", {{200, R"({"url":"","playbackUrl":""})"}});
  EXPECT_EQ(cache->ensureMedia("img1").error().message(), "no media url");
}

TEST_F(ContentCacheTest, UnsafeIdsAreRefusedBeforeAnyFileIsTouched) {
  for (const char* id : {"", ".", "..", "../x", "a/b", "a\\b", "c:x"}) {
    PlaylistItem item;
    item.layoutId = id;
    EXPECT_FALSE(cache->prepareLayoutHtml(item)) << id;
    EXPECT_FALSE(cache->ensureMedia(id)) << id;
  }
  EXPECT_EQ(cache->loadLayout("").error().message(), "layoutId missing");
  EXPECT_TRUE(svc.seen("/player/media/..").empty());
}

TEST_F(ContentCacheTest, MissingTokenStopsBeforeTheService) {
  tokens.clear();
  EXPECT_EQ(cache->loadLayout("L1").error().message(), "missing token");
  EXPECT_EQ(cache->ensureMedia("img1").error().message(), "missing token");
  EXPECT_TRUE(svc.seen("/player/layouts/L1").empty());
}

TEST_F(ContentCacheTest, ConcurrentPreparationsOfOneLayoutStayWhole) {
  PlaylistItem item;
  item.layoutId = "L1";
  std::vector<std::jthread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 3; ++k)
        if (cache->prepareLayoutHtml(item)) ++ok;
    });
  ts.clear();
  EXPECT_EQ(ok, 12);
  EXPECT_EQ(*readFile(media("img1.png")), "PNGDATA");
  EXPECT_EQ(svc.seen("/files/pic.PNG").size(), 1u);
  EXPECT_TRUE(Json::parse(*readFile(dir / "cache" / "layouts" / "L1.json")).is_object());
}

TEST(ContentCacheHelpers, AssetIdsExtensionsAndDurations) {
  Layout l = decodeAs<Layout>(Json::parse(kLayout)["layout"]);
  EXPECT_EQ(collectAssetIds(l), (std::vector<std::string>{"img1", "font1"}));
  // Only the exact keys count, as for the page that uses them; a media id on
  // another widget type is no asset, a font id on any type is.
  Layout keys = decodeAs<Layout>(Json::parse(R"({"pages":[{"widgets":[
    {"type":"media","configJson":{"AssetID":"wrong-case","assetid":"lower","assetId":"m1"}},
    {"type":"MEDIA","configJson":{"ASSETID":"only-upper","FontAssetId":"f-wrong"}},
    {"type":"TEXT","configJson":{"assetId":"not-media","fontAssetId":"f1"}},
    {"type":"MEDIA","configJson":{"assetId":42,"fontAssetId":"m1"}}]}]})"));
  EXPECT_EQ(collectAssetIds(keys), (std::vector<std::string>{"m1", "f1"}));
  struct Case {
    const char* url;
    const char* ext;
  } cases[] = {{"http://x/a/CLIP.MP4?token=1", ".mp4"}, {"http://x/a.webm", ".webm"}, {"http://x/photo.jpeg", ".jpeg"}, {"http://x/a.jpg.png", ".jpg"},
               {"http://x/a.gif", ".gif"},             {"http://x/font.woff2", ".bin"}, {"http://x/a.mov#t", ".mov"}};
  for (const auto& c : cases) EXPECT_EQ(fileExtension(c.url), c.ext) << c.url;
  Layout empty;
  EXPECT_EQ(displaySeconds(0, empty), 10);
  EXPECT_EQ(displaySeconds(5, empty), 5);
  EXPECT_EQ(displaySeconds(0, l), 7);
  // Absurd page times saturate instead of wrapping negative.
  Layout huge;
  huge.pages.resize(3);
  for (auto& p : huge.pages) p.durationSec = std::numeric_limits<int64_t>::max() / 2;
  EXPECT_EQ(displaySeconds(0, huge), std::numeric_limits<int64_t>::max());
}

namespace {

using ostrel::testing::RawServer;

bool sendAll(RawServer::Socket& s, std::string_view data) { return RawServer::sendAll(s, data); }

// A test-sized version of the player's limits: a 64 KiB file cap and a floor
// of 1 KiB/s judged over 2 s instead of 60 s.
DownloadLimits smallLimits() { return DownloadLimits{.maxBytes = 64 * 1024, .minBytesPerSecond = 1024, .window = std::chrono::seconds(2)}; }

}  // namespace

// Each hostile download is cut or refused with its own reason, and leaves
// neither the file nor its temporary behind.
TEST(ContentDownloadLimits, SlowOversizedAndCompressedBombsAreRefusedWithoutLeftovers) {
  ostrel::testing::TempDir tmp;
  // 2 bytes every half second, far below the floor, for as long as the
  // client listens.
  RawServer trickle([](RawServer::Socket& s, const std::atomic<bool>& stopping) {
    if (!sendAll(s, "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 10000\r\n\r\n")) return;
    while (!stopping && sendAll(s, "xx")) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  });
  RawServer announced([](RawServer::Socket& s, const std::atomic<bool>&) {
    sendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(4096, 'a'));
  });
  // No length: the size shows only as the body arrives.
  RawServer chunked([](RawServer::Socket& s, const std::atomic<bool>&) {
    if (!sendAll(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    std::string chunk = "4000\r\n" + std::string(0x4000, 'b') + "\r\n";
    for (int i = 0; i < 16; ++i)
      if (!sendAll(s, chunk)) return;
    sendAll(s, "0\r\n\r\n");
  });
  // 289 bytes of gzip that unpack to 256 KiB of zeros.
  RawServer bomb([](RawServer::Socket& s, const std::atomic<bool>&) {
    auto bytes = [](std::string_view hex) {
      std::string out;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
      return out;
    };
    std::string gz = bytes("1f8b0800000000000203edc13101000000c2a0f54fed6d07a0") + std::string(254, '\0') +
                     bytes("de0022ea0ee200000400");
    ASSERT_EQ(gz.size(), 289u);
    sendAll(s, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 289\r\n\r\n" + gz);
  });

  struct Case {
    const char* name;
    const RawServer& server;
    const char* why;
  } cases[] = {
      {"trickle", trickle, "cut: slower than 1024 bytes/s for 2 s"},
      {"announced", announced, "refused: larger than the limit of 65536 bytes"},
      {"chunked", chunked, "refused: larger than the limit of 65536 bytes"},
      {"bomb", bomb, "refused: larger than the limit of 65536 bytes"},
  };
  bool gzipDecoded = curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_LIBZ;
  for (const auto& c : cases) {
    if (std::string_view(c.name) == "bomb" && !gzipDecoded) continue;  // no decoder: nothing to expand
    fs::path target = tmp.path() / (std::string(c.name) + ".mp4");
    auto r = downloadFile(c.server.url("/" + std::string(c.name) + ".mp4"), target.string(), smallLimits());
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.why), std::string::npos) << c.name << ": " << r.error().message();
    bool typed = std::string_view(c.name) == "trickle" ? r.error().find<HttpTooSlow>() != nullptr
                                                      : r.error().find<HttpTooLarge>() != nullptr;
    EXPECT_TRUE(typed) << c.name;
    EXPECT_FALSE(fs::exists(target)) << c.name;
    EXPECT_FALSE(fs::exists(fs::path(target.string() + ".tmp"))) << c.name;
  }

  // Within the limits the same kinds of transfer are whole.
  RawServer fine([](RawServer::Socket& s, const std::atomic<bool>&) {
    if (!sendAll(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    sendAll(s, "10\r\n" + std::string(16, 'c') + "\r\n0\r\n\r\n");
  });
  fs::path ok = tmp.path() / "ok.png";
  ASSERT_TRUE(downloadFile(fine.url("/ok.png"), ok.string(), smallLimits()));
  EXPECT_EQ(*readFile(ok), std::string(16, 'c'));
}

// A layout whose picture trickles in is still built, without the picture,
// once the floor cuts the download; the next preparation tries it again.
TEST(ContentDownloadLimits, APageIsBuiltWithoutAnAssetThatTrickles) {
  RawServer trickle([](RawServer::Socket& s, const std::atomic<bool>& stopping) {
    if (!sendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n")) return;
    while (!stopping && sendAll(s, "xx")) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  });
  FakeService svc;
  SettableToken tokens;
  ApiClient client(svc.url());
  ostrel::testing::TempDir tmp;
  ContentCache cache((tmp.path() / "cache").string(), client, tokens, smallLimits());
  ASSERT_TRUE(cache.ensureCacheDirs());
  svc.script("/player/layouts/L1", {{200, kLayout}, {200, kLayout}});
  svc.script("/player/media/img1", {{200, R"({"url":")" + trickle.url("/slow.png") + R"("})"},
                                    {200, R"({"url":")" + trickle.url("/slow.png") + R"("})"}});
  svc.script("/player/media/font1", {{200, R"({"url":")" + svc.url() + R"(/files/font"})"},
                                     {200, R"({"url":")" + svc.url() + R"(/files/font"})"}});
  svc.script("/files/font", {{200, "FONTDATA", "font/woff2"}});
  PlaylistItem item;
  item.layoutId = "L1";
  auto page = cache.prepareLayoutHtml(item);
  ASSERT_TRUE(page) << page.error().message();
  std::string html = *readFile(page->path);
  EXPECT_NE(html.find("Missing media"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp.path() / "cache" / "media" / "img1.png"));
  EXPECT_FALSE(fs::exists(tmp.path() / "cache" / "media" / "img1.png.tmp"));
  EXPECT_TRUE(fs::exists(tmp.path() / "cache" / "media" / "font1.bin"));
  ASSERT_TRUE(cache.prepareLayoutHtml(item));
  EXPECT_EQ(trickle.requests(), 2);
}
