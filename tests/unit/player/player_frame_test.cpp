#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "player/player.hpp"

using namespace ostrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct FakeKiosk : Renderer {
  std::atomic<int> starts{0}, stops{0};
  std::string lastPage;
  bool failStart = false;
  Result<void> Play(const Context&, const std::string&, std::chrono::seconds) override { return {}; }
  bool isChromium() const override { return true; }
  Result<void> EnsureRunning(const std::string& page) override {
    ++starts;
    lastPage = page;
    if (failStart) return fail("no browser");
    return {};
  }
  void Stop() override { ++stops; }
};

struct MovableClock : WallClock {
  std::atomic<int64_t> offsetSec{0};
  TimePoint now() const override { return std::chrono::system_clock::now() + std::chrono::seconds(offsetSec.load()); }
};

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("ostrel-frame-" + std::to_string(::getpid()));
  MovableClock clock;
  int unlocks = 0, locks = 0;
  std::unique_ptr<Player> player;
  FakeKiosk* kiosk = nullptr;

  Fixture() {
    fs::remove_all(dir);
    Config c = defaultConfig();
    c.cacheDir = (dir / "cache").string();
    PlayerHooks h;
    h.clock = &clock;
    h.unlockKioskShell = [this] { ++unlocks; };
    h.lockKioskShell = [this] { ++locks; };
    player = Player::NewPlayer(c, (dir / "config.json").string(), h);
    auto k = std::make_unique<FakeKiosk>();
    kiosk = k.get();
    player->renderer = std::move(k);
  }
  ~Fixture() { fs::remove_all(dir); }
};

}  // namespace

TEST(PlayerFrame, PauseAndResumeKiosk) {
  Fixture f;
  EXPECT_FALSE(f.player->kioskPausedActive());
  f.player->pauseKiosk(10min);
  EXPECT_TRUE(f.player->kioskPausedActive());
  EXPECT_EQ(f.kiosk->stops, 1);
  EXPECT_EQ(f.unlocks, 1);
  // The pause ends by itself.
  f.clock.offsetSec = 601;
  EXPECT_FALSE(f.player->kioskPausedActive());
  f.clock.offsetSec = 0;
  EXPECT_TRUE(f.player->kioskPausedActive());
  f.player->resumeKiosk();
  EXPECT_FALSE(f.player->kioskPausedActive());
  EXPECT_EQ(f.kiosk->starts, 1);
  EXPECT_EQ(f.locks, 1);
  EXPECT_EQ(f.kiosk->lastPage, (f.dir / "cache" / "playlist.html").string());
  // A failed start is reported, not fatal.
  f.kiosk->failStart = true;
  f.player->resumeKiosk();
  EXPECT_EQ(f.kiosk->starts, 2);
}

TEST(PlayerFrame, TimeWindowsNeedAnEndInTheFuture) {
  Fixture f;
  EXPECT_FALSE(f.player->testContentActive());
  {
    std::lock_guard lk(f.player->lock);
    f.player->testContentUntil = f.clock.now() + 30s;
    f.player->aiOverrideUntil = f.clock.now() - 1s;
  }
  EXPECT_TRUE(f.player->testContentActive());
  EXPECT_FALSE(f.player->aiOverrideActive());
}

TEST(PlayerFrame, RepaintBeforeTheQueueExistsIsHarmless) {
  Fixture f;
  f.player->signalRepaint();  // during pairing there is no queue yet
  SignalQueue q;
  f.player->repaintNow.store(&q);
  f.player->signalRepaint();
  f.player->signalRepaint();
  EXPECT_TRUE(q.tryTake());
  EXPECT_FALSE(q.tryTake());
  f.player->repaintNow.store(nullptr);
}

TEST(PlayerFrame, SleepCtxAndSystemCommandGate) {
  Fixture f;
  Context ctx = Context::background();
  EXPECT_TRUE(f.player->sleepCtx(ctx, 1ms));
  ctx.cancel();
  auto r = f.player->sleepCtx(ctx, 10s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isCancellation(r.error()));

  int ran = 0;
  auto action = [&]() -> Result<void> {
    ++ran;
    return fail("reg failed");
  };
  EXPECT_EQ(f.player->guardedSys(action), "system commands disabled");
  EXPECT_EQ(ran, 0);
  f.player->updateConfig([](Config& c) { c.allowSystemCommands = true; });
  EXPECT_EQ(f.player->guardedSys(action), "reg failed");
  EXPECT_EQ(f.player->runSys([]() -> Result<void> { return {}; }), "");
}

TEST(PlayerFrame, PrepareCreatesCacheFoldersAndFailsWhenItCannot) {
  Fixture f;
  ASSERT_TRUE(f.player->prepare());
  for (const char* sub : {"layouts", "media", "chromium"}) EXPECT_TRUE(fs::is_directory(f.dir / "cache" / sub)) << sub;
  EXPECT_TRUE(fs::exists(f.dir / "config.json"));
  Config saved = *loadConfig((f.dir / "config.json").string());
  EXPECT_FALSE(saved.deviceId.empty());
  EXPECT_FALSE(saved.deviceName.empty());

  // A file where the cache folder should be: the run ends with that error.
  fs::path blocked = f.dir / "blocked";
  fs::create_directories(f.dir);
  std::ofstream(blocked) << "x";
  Config c = defaultConfig();
  c.cacheDir = blocked.string();
  auto p = Player::NewPlayer(c, (f.dir / "c2.json").string());
  auto r = p->Run(Context::background());
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(f.dir / "c2.json"));
}

TEST(PlayerFrame, SaveRepairsTheRunningRecordToo) {
  Fixture f;
  // Broken in memory since start: a browser that has gone, a zero interval.
  f.player->updateConfig([](Config& c) {
    c.chromiumPath = "/nonexistent/browser";
    c.playlistIntervalSeconds = 0;
    c.renderer.clear();
  });
  ASSERT_TRUE(f.player->saveConfig());
  Config saved = *loadConfig((f.dir / "config.json").string());
  Config running = f.player->configSnapshot();
  EXPECT_NE(saved.chromiumPath, "/nonexistent/browser");
  EXPECT_EQ(running.chromiumPath, saved.chromiumPath);
  EXPECT_EQ(running.playlistIntervalSeconds, 20);
  EXPECT_EQ(running.renderer, "chromium");
}
