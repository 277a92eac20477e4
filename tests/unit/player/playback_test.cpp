#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "player/player.hpp"
#include "support/fake_service.hpp"

using namespace ostrel;
using ostrel::testing::FakeService;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct FakeKiosk : Renderer {
  std::atomic<int> ensures{0}, stops{0};
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> played;
  Result<void> Play(const Context& ctx, const std::string& page, std::chrono::seconds d) override {
    {
      std::lock_guard lk(mu);
      played.emplace_back(page, d.count());
    }
    return ctx.sleep(10ms);
  }
  bool chromium = true;
  bool isChromium() const override { return chromium; }
  // Runs inside a start, before it completes (what arrives meanwhile).
  std::function<void()> duringStart;
  std::vector<std::string> events;  // "start" and "stop", in order
  Result<void> EnsureRunning(const std::string&) override {
    if (duringStart) std::exchange(duringStart, nullptr)();
    ++ensures;
    std::lock_guard lk(mu);
    events.push_back("start");
    return {};
  }
  void Stop() override {
    ++stops;
    std::lock_guard lk(mu);
    events.push_back("stop");
  }
};

std::string layoutJson(const std::string& id, const std::string& text) {
  return R"({"layout":{"id":")" + id + R"(","canvasWidth":100,"canvasHeight":100,"pages":[{"id":"p","durationSec":4,
    "widgets":[{"id":"w","type":"text","width":10,"height":10,"configJson":{"text":")" + text + R"("}}]}]}})";
}

const char* kTwoItems = R"({"playlist":{"id":"pl","name":"main","items":[
  {"id":"i2","layoutId":"L2","durationSeconds":0,"orderIndex":5},
  {"id":"i1","layoutId":"L1","durationSeconds":12,"orderIndex":1}]},"source":"screen"})";

class PlaybackTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("ostrel-play-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    Config c = defaultConfig();
    c.apiBaseUrl = svc.url();
    c.cacheDir = (dir / "cache").string();
    c.token = "tok";
    c.playlistIntervalSeconds = 1;
    PlayerHooks h;
    player = Player::NewPlayer(c, (dir / "config.json").string(), h);
    ASSERT_TRUE(player->ensureCacheDirs());
    auto k = std::make_unique<FakeKiosk>();
    kiosk = k.get();
    player->renderer = std::move(k);
    player->repaintNow.store(&repaint);
    svc.script("/player/layouts/L1", {{200, layoutJson("L1", "one")}});
    svc.script("/player/layouts/L2", {{200, layoutJson("L2", "two")}});
  }
  void TearDown() override {
    stopLoop();
    player->repaintNow.store(nullptr);
    fs::remove_all(dir);
  }
  void startLoop(bool chromium = true) {
    kiosk->chromium = chromium;
    loop = std::jthread([this, chromium] {
      result = chromium ? player->playbackLoopChromium(ctx) : player->playbackLoop(ctx);
    });
  }
  void stopLoop() {
    ctx.cancel();
    if (loop.joinable()) loop.join();
  }
  std::optional<Json> shell() {
    auto t = readFile(dir / "cache" / "playlist.json");
    if (!t) return std::nullopt;
    return Json::parse(*t);
  }
  bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 8s) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return cond();
  }

  FakeService svc;
  SignalQueue repaint;
  std::unique_ptr<Player> player;
  FakeKiosk* kiosk = nullptr;
  Context ctx = Context::background();
  std::jthread loop;
  Result<void> result;
  fs::path dir;
};

}  // namespace

TEST_F(PlaybackTest, WritesItemsInPlaylistOrderWithVersionedAddresses) {
  svc.script("/player/playlist", {{200, kTwoItems}});
  startLoop();
  ASSERT_TRUE(waitFor([&] { return shell() && (*shell())["items"].size() == 2; }));
  Json s = *shell();
  EXPECT_EQ(s["items"][0]["id"], "L2");
  EXPECT_EQ(s["items"][0]["durationSeconds"], 4);
  EXPECT_EQ(s["items"][1]["id"], "L1");
  EXPECT_EQ(s["items"][1]["durationSeconds"], 12);
  std::string url = s["items"][1]["url"];
  std::string prefix = "file://" + (dir / "cache" / "layouts" / "L1.html").string() + "?v=";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  EXPECT_EQ(url.size(), prefix.size() + 8);
  EXPECT_EQ(s["message"], "Connected and ready. Assign a presentation from Plotwell.");
  EXPECT_FALSE(s.contains("fallbackVideoUrl"));
  EXPECT_TRUE(fs::exists(dir / "cache" / "playlist.html"));
  EXPECT_GE(kiosk->ensures, 1);

  // An unchanged layout keeps its address; an edited one gets a new one.
  repaint.trySend();
  ASSERT_TRUE(waitFor([&] { return svc.seen("/player/playlist").size() >= 2 && shell(); }));
  EXPECT_EQ((*shell())["items"], s["items"]);
  svc.script("/player/layouts/L1", {{200, layoutJson("L1", "edited")}});
  repaint.trySend();
  ASSERT_TRUE(waitFor([&] { return (*shell())["items"][1]["url"] != url; }));
  EXPECT_EQ((*shell())["items"][0], s["items"][0]);
  stopLoop();
  EXPECT_TRUE(isCancellation(result.error()));
  EXPECT_GE(kiosk->stops, 1);  // leaving the loop closes the kiosk
}

TEST_F(PlaybackTest, StandbyFallbackVideoAndUnconfiguredScreen) {
  svc.script("/player/playlist", {{200, R"({"playlist":null,"source":"unpaired"})"}});
  startLoop();
  ASSERT_TRUE(waitFor([&] { return shell().has_value(); }));
  EXPECT_EQ((*shell())["message"], "NO SCREEN CONFIGURED - PLEASE CONFIGURE A SCREEN INSIDE THE NXV CLOUD");
  EXPECT_TRUE((*shell())["items"].is_array());
  EXPECT_TRUE((*shell())["items"].empty());
  // Every item fails: the fallback video plays.
  svc.script("/player/playlist",
             {{200, R"({"playlist":{"id":"p","items":[{"layoutId":"BAD"}]},"source":"s","fallbackVideoUrl":"http://v/f.mp4"})"}});
  svc.script("/player/layouts/BAD", {{500, "boom"}});
  repaint.trySend();
  ASSERT_TRUE(waitFor([&] { return (*shell()).contains("fallbackVideoUrl"); }));
  EXPECT_EQ((*shell())["fallbackVideoUrl"], "http://v/f.mp4");
  EXPECT_TRUE((*shell())["items"].empty());
}

TEST_F(PlaybackTest, DashboardSwitchClosesAndReopensTheKiosk) {
  svc.script("/player/playlist", {{200, kTwoItems}});
  startLoop();
  ASSERT_TRUE(waitFor([&] { return shell().has_value(); }));
  svc.script("/player/playlist", {{200, R"({"playlist":null,"source":"s","playerEnabled":false})"}});
  std::string before = *readFile(dir / "cache" / "playlist.json");
  repaint.trySend();
  ASSERT_TRUE(waitFor([&] { return kiosk->stops >= 1; }));
  int ensuresWhileOff = kiosk->ensures;
  repaint.trySend();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(kiosk->stops, 1);  // one stop for the whole off period
  EXPECT_EQ(kiosk->ensures, ensuresWhileOff);
  EXPECT_EQ(*readFile(dir / "cache" / "playlist.json"), before);  // not written while off
  svc.script("/player/playlist", {{200, kTwoItems}});
  repaint.trySend();
  EXPECT_TRUE(waitFor([&] { return kiosk->ensures > ensuresWhileOff; }));
}

TEST_F(PlaybackTest, APauseArrivingDuringAStartStillClosesTheKiosk) {
  // The exit chord is handled while the loop starts the browser: its stop
  // lands first, and the start that completes after it must not stand.
  kiosk->duringStart = [this] { player->pauseKiosk(10min); };
  svc.script("/player/playlist", {{200, kTwoItems}});
  startLoop();
  ASSERT_TRUE(waitFor([&] { return kiosk->ensures >= 1; }));
  repaint.trySend();
  std::this_thread::sleep_for(300ms);
  std::lock_guard lk(kiosk->mu);
  ASSERT_FALSE(kiosk->events.empty());
  EXPECT_EQ(kiosk->events.back(), "stop");
  EXPECT_EQ(std::count(kiosk->events.begin(), kiosk->events.end(), "start"), 1);
}

TEST_F(PlaybackTest, TakeoverWindowKeepsThePlaylistOff) {
  {
    std::lock_guard lk(player->lock);
    player->testContentUntil = player->now() + 1h;
  }
  svc.script("/player/playlist", {{200, kTwoItems}});
  startLoop();
  ASSERT_TRUE(waitFor([&] { return svc.seen("/player/layouts/L1").size() >= 1 && kiosk->ensures >= 1; }));
  EXPECT_FALSE(shell().has_value());  // still fetched and prepared, never written
}

TEST_F(PlaybackTest, OfflineUsesTheCachedReplyAndEmptyRepliesDoNotEraseIt) {
  svc.script("/player/playlist", {{200, kTwoItems}});
  startLoop();
  ASSERT_TRUE(waitFor([&] { return fs::exists(player->playlistCachePath()); }));
  svc.script("/player/playlist", {{200, R"({"playlist":null,"source":"s"})"}});
  repaint.trySend();
  ASSERT_TRUE(waitFor([&] { return shell() && (*shell())["items"].empty(); }));
  ASSERT_TRUE(player->loadPlaylistCache());
  EXPECT_EQ(player->loadPlaylistCache()->playlist->items.size(), 2u);
  svc.script("/player/playlist", {{503, "down"}});
  svc.script("/player/layouts/L1", {{503, "down"}});
  svc.script("/player/layouts/L2", {{503, "down"}});
  repaint.trySend();
  ASSERT_TRUE(waitFor([&] { return shell() && (*shell())["items"].size() == 2; }));
}

TEST_F(PlaybackTest, RejectedTokenIsCleared) {
  svc.script("/player/playlist", {{401, R"({"error":"revoked"})"}});
  svc.script("/api/pair/request", {{503, "no pairing in this test"}});
  startLoop();
  ASSERT_TRUE(waitFor([&] { return player->getToken().first.empty(); }));
}

TEST_F(PlaybackTest, ConsoleLoopPlaysItemsAndReportsThem) {
  svc.script("/player/playlist", {{200, kTwoItems}});
  svc.script("/player/playback", {{204, ""}});
  startLoop(false);
  ASSERT_TRUE(waitFor([&] { return svc.seen("/player/playback").size() >= 2; }));
  stopLoop();
  {
    std::lock_guard lk(kiosk->mu);
    ASSERT_GE(kiosk->played.size(), 2u);
    EXPECT_EQ(kiosk->played[0].first, (dir / "cache" / "layouts" / "L2.html").string());
    EXPECT_EQ(kiosk->played[0].second, 4);
    EXPECT_EQ(kiosk->played[1].second, 12);
  }
  Json rep = Json::parse(svc.seen("/player/playback")[0].body);
  EXPECT_EQ(rep["layoutId"], "L2");
  EXPECT_EQ(rep["source"], "PLAYLIST");
  EXPECT_EQ(rep["durationSeconds"], 0);
  EXPECT_TRUE(parseRfc3339(rep["startedAt"].get<std::string>()).has_value());
  EXPECT_FALSE(shell().has_value());  // the console loop has no shell page
}

TEST_F(PlaybackTest, ChromiumLoopRefusesAnotherRenderer) {
  kiosk->chromium = false;
  auto r = player->playbackLoopChromium(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "chromium renderer not configured");
}
