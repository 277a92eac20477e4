#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "base/file_url.hpp"
#include "base/files.hpp"
#include "player/playback.hpp"
#include "support/fake_kiosk.hpp"
#include "support/fake_service.hpp"
#include "support/process.hpp"
#include "support/time_lapse.hpp"
#include "unit/player/player_parts.hpp"

using namespace ostrel;
using ostrel::testing::FakeKiosk;
using ostrel::testing::FakeService;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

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
    Config c = defaultConfig();
    c.apiBaseUrl = svc.url();
    c.cacheDir = (dir / "cache").string();
    c.token = "tok";
    c.playlistIntervalSeconds = 1;
    parts = std::make_unique<ostrel::testing::PlayerParts>(c, (dir / "config.json").string(), clock);
    ASSERT_TRUE(parts->content.ensureCacheDirs());
    auto k = std::make_unique<FakeKiosk>();
    kiosk = k.get();
    parts->playback.setRenderer(std::move(k));
    svc.script("/player/layouts/L1", {{200, layoutJson("L1", "one")}});
    svc.script("/player/layouts/L2", {{200, layoutJson("L2", "two")}});
  }
  void TearDown() override {
    stopLoop();
  }
  void startLoop(bool chromium = true) {
    kiosk->chromium = chromium;
    loop = std::jthread([this, chromium] {
      result = chromium ? parts->playback.playbackLoopChromium(ctx) : parts->playback.playbackLoop(ctx);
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
  bool waitFor(const std::function<bool()>& cond) { return ostrel::testing::eventually(cond, 30s); }
  // Wakes the loop for a pass and waits until it has asked for the playlist
  // again and sleeps once more: whatever that pass did is done. Tests read
  // playlist.json only then, never while a pass may be replacing it (on
  // Windows an open reader can make the replacement fail).
  bool cycle() {
    size_t before = svc.seen("/player/playlist").size();
    parts->playback.signalRepaint();
    return waitFor([&] { return svc.seen("/player/playlist").size() > before && clock.sleepers() >= 1; });
  }

  FakeService svc;
  ManualClock clock;
  std::unique_ptr<ostrel::testing::PlayerParts> parts;
  FakeKiosk* kiosk = nullptr;
  Context ctx = Context::background(clock);
  std::jthread loop;
  Result<void> result;
  ostrel::testing::TempDir tmp;
  fs::path dir = tmp.path();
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
  std::string prefix = fileUrl((dir / "cache" / "layouts" / "L1.html").string()) + "?v=";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  EXPECT_EQ(url.size(), prefix.size() + 8);
  EXPECT_EQ(s["message"], "Connected and ready. Assign a presentation from Plotwell.");
  EXPECT_FALSE(s.contains("fallbackVideoUrl"));
  EXPECT_TRUE(fs::exists(dir / "cache" / "playlist.html"));
  EXPECT_GE(kiosk->ensures, 1);

  // An unchanged layout keeps its address; an edited one gets a new one.
  ASSERT_TRUE(cycle());
  EXPECT_EQ((*shell())["items"], s["items"]);
  svc.script("/player/layouts/L1", {{200, layoutJson("L1", "edited")}});
  ASSERT_TRUE(cycle());
  EXPECT_NE((*shell())["items"][1]["url"], url);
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
  ASSERT_TRUE(cycle());
  ASSERT_TRUE((*shell()).contains("fallbackVideoUrl"));
  EXPECT_EQ((*shell())["fallbackVideoUrl"], "http://v/f.mp4");
  EXPECT_TRUE((*shell())["items"].empty());
}

TEST_F(PlaybackTest, DashboardSwitchClosesAndReopensTheKiosk) {
  svc.script("/player/playlist", {{200, kTwoItems}});
  startLoop();
  ASSERT_TRUE(waitFor([&] { return shell().has_value(); }));
  svc.script("/player/playlist", {{200, R"({"playlist":null,"source":"s","playerEnabled":false})"}});
  std::string before = *readFile(dir / "cache" / "playlist.json");
  parts->playback.signalRepaint();
  ASSERT_TRUE(waitFor([&] { return kiosk->stops >= 1; }));
  int ensuresWhileOff = kiosk->ensures;
  ASSERT_TRUE(cycle());
  EXPECT_EQ(kiosk->stops, 1);  // one stop for the whole off period
  EXPECT_EQ(kiosk->ensures, ensuresWhileOff);
  EXPECT_EQ(*readFile(dir / "cache" / "playlist.json"), before);  // not written while off
  svc.script("/player/playlist", {{200, kTwoItems}});
  parts->playback.signalRepaint();
  EXPECT_TRUE(waitFor([&] { return kiosk->ensures > ensuresWhileOff; }));
}

TEST_F(PlaybackTest, APauseArrivingDuringAStartStillClosesTheKiosk) {
  // The exit chord is handled while the loop starts the browser: its stop
  // lands first, and the start that completes after it must not stand.
  kiosk->duringStart = [this] { parts->playback.pauseKiosk(10min); };
  svc.script("/player/playlist", {{200, kTwoItems}});
  startLoop();
  ASSERT_TRUE(waitFor([&] { return kiosk->ensures >= 1; }));
  ASSERT_TRUE(cycle());  // a later pass while paused starts nothing
  std::lock_guard lk(kiosk->mu);
  ASSERT_FALSE(kiosk->events.empty());
  EXPECT_EQ(kiosk->events.back(), "stop");
  EXPECT_EQ(std::count(kiosk->events.begin(), kiosk->events.end(), "start"), 1);
}

TEST_F(PlaybackTest, TakeoverWindowKeepsThePlaylistOff) {
  parts->playback.setTestContentUntil(clock.now() + 1h);
  svc.script("/player/playlist", {{200, kTwoItems}});
  startLoop();
  ASSERT_TRUE(waitFor([&] { return svc.seen("/player/layouts/L1").size() >= 1 && kiosk->ensures >= 1; }));
  EXPECT_FALSE(shell().has_value());  // still fetched and prepared, never written
}

TEST_F(PlaybackTest, OfflineUsesTheCachedReplyAndEmptyRepliesDoNotEraseIt) {
  svc.script("/player/playlist", {{200, kTwoItems}});
  startLoop();
  ASSERT_TRUE(waitFor([&] { return fs::exists(parts->playback.playlistCachePath()); }));
  svc.script("/player/playlist", {{200, R"({"playlist":null,"source":"s"})"}});
  ASSERT_TRUE(cycle());
  ASSERT_TRUE(shell() && (*shell())["items"].empty());
  ASSERT_TRUE(parts->playback.loadPlaylistCache());
  EXPECT_EQ(parts->playback.loadPlaylistCache()->playlist->items.size(), 2u);
  svc.script("/player/playlist", {{503, "down"}});
  svc.script("/player/layouts/L1", {{503, "down"}});
  svc.script("/player/layouts/L2", {{503, "down"}});
  ASSERT_TRUE(cycle());
  ASSERT_TRUE(shell() && (*shell())["items"].size() == 2);
}

TEST_F(PlaybackTest, RejectedTokenIsCleared) {
  svc.script("/player/playlist", {{401, R"({"error":"revoked"})"}});
  svc.script("/api/pair/request", {{503, "no pairing in this test"}});
  startLoop();
  ASSERT_TRUE(waitFor([&] { return parts->token.getToken().first.empty(); }));
}

TEST_F(PlaybackTest, ConsoleLoopPlaysItemsAndReportsThem) {
  svc.script("/player/playlist", {{200, kTwoItems}});
  svc.script("/player/playback", {{204, ""}});
  ostrel::testing::TimeLapse lapse(clock);  // each showing's time passes at once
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
  auto r = parts->playback.playbackLoopChromium(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "chromium renderer not configured");
}

TEST_F(PlaybackTest, BringingUpTheKioskClearsAnEarlierRunAndShowsTheShellPage) {
  parts->playback.bringUpKiosk();
  EXPECT_EQ(kiosk->staleKills, 1);
  EXPECT_EQ(kiosk->ensures, 1);
  EXPECT_EQ(kiosk->lastPage, (dir / "cache" / "playlist.html").string());
  EXPECT_TRUE(fs::exists(dir / "cache" / "playlist.html"));
  // A failed start is printed; the loop starts the browser at its first cycle.
  kiosk->failStart = true;
  parts->playback.bringUpKiosk();
  EXPECT_EQ(kiosk->ensures, 2);
  // Without a kiosk browser there is nothing to clear or start.
  kiosk->chromium = false;
  parts->playback.bringUpKiosk();
  EXPECT_EQ(kiosk->staleKills, 2);
  EXPECT_EQ(kiosk->ensures, 2);
}
