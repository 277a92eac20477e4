#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "player/player.hpp"
#include "support/fake_kiosk.hpp"
#include "support/process.hpp"
#include "unit/player/player_parts.hpp"

using namespace ostrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ostrel::testing::FakeKiosk;

namespace {

// Counts the policy work of each lock change.
struct CountingOps final : kiosk::ShellOps {
  std::atomic<int>& unlocks;
  std::atomic<int>& locks;
  CountingOps(std::atomic<int>& u, std::atomic<int>& l) : unlocks(u), locks(l) {}
  void applyKioskUserPolicies(bool enabled) override { ++(enabled ? locks : unlocks); }
  void setTaskbarVisibility(bool) override {}
  std::string activeMessage() const override { return "kiosk shell active"; }
};

struct FrameFixture {
  ostrel::testing::TempDir tmp;
  fs::path dir = tmp.path();
  ManualClock clock;
  ManualClock guardClock;  // the taskbar guard's, never moved
  std::atomic<int> unlocks{0}, locks{0};
  std::unique_ptr<kiosk::KioskShell> shell;
  std::unique_ptr<ostrel::testing::PlayerParts> parts;
  FakeKiosk* kiosk = nullptr;

  FrameFixture() {
    ostrel::testing::writeText(dir / "kiosk-shell.json", "{}");
    shell = std::make_unique<kiosk::KioskShell>(dir, std::make_unique<CountingOps>(unlocks, locks),
                                                [](const std::string&) {});
    EXPECT_TRUE(shell->startKioskShellControl(Context::background(guardClock)));
    locks = 0;  // the lock at start
    parts = std::make_unique<ostrel::testing::PlayerParts>(config(), (dir / "config.json").string(), clock,
                                                           shell.get());
    auto k = std::make_unique<FakeKiosk>();
    kiosk = k.get();
    parts->playback.setRenderer(std::move(k));
  }
  Config config() const {
    Config c = defaultConfig();
    c.cacheDir = (dir / "cache").string();
    return c;
  }
  std::unique_ptr<Player> player(const std::string& configName = "config.json") {
    PlayerOptions o;
    o.clock = &clock;
    o.kioskShell = shell.get();
    return Player::NewPlayer(config(), (dir / configName).string(), o);
  }
};

}  // namespace

TEST(PlayerFrame, PauseAndResumeKiosk) {
  FrameFixture f;
  EXPECT_FALSE(f.parts->playback.kioskPausedActive());
  f.parts->playback.pauseKiosk(10min);
  EXPECT_TRUE(f.parts->playback.kioskPausedActive());
  EXPECT_EQ(f.kiosk->stops, 1);
  EXPECT_EQ(f.unlocks, 1);
  // The pause ends by itself.
  f.clock.advance(601s);
  EXPECT_FALSE(f.parts->playback.kioskPausedActive());
  f.clock.setNow(f.clock.now() - 601s);  // the wall clock set back: the window is open again
  EXPECT_TRUE(f.parts->playback.kioskPausedActive());
  f.parts->playback.resumeKiosk();
  EXPECT_FALSE(f.parts->playback.kioskPausedActive());
  EXPECT_EQ(f.kiosk->ensures, 1);
  EXPECT_EQ(f.locks, 1);
  EXPECT_EQ(f.kiosk->lastPage, (f.dir / "cache" / "playlist.html").string());
  // A failed start is reported, not fatal.
  f.kiosk->failStart = true;
  f.parts->playback.resumeKiosk();
  EXPECT_EQ(f.kiosk->ensures, 2);
}

TEST(PlayerFrame, TimeWindowsNeedAnEndInTheFuture) {
  FrameFixture f;
  EXPECT_FALSE(f.parts->playback.testContentActive());
  f.parts->playback.setTestContentUntil(f.clock.now() + 30s);
  EXPECT_TRUE(f.parts->playback.testContentActive());
  EXPECT_FALSE(f.parts->playback.aiOverrideActive());
}

TEST(PlayerFrame, PrepareCreatesCacheFoldersAndFailsWhenItCannot) {
  FrameFixture f;
  ASSERT_TRUE(f.player()->prepare());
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
  FrameFixture f;
  // Broken in memory since start: a browser that has gone, a zero interval.
  f.parts->config.update([](Config& c) {
    c.chromiumPath = "/nonexistent/browser";
    c.playlistIntervalSeconds = 0;
    c.renderer.clear();
  });
  ASSERT_TRUE(f.parts->config.save());
  Config saved = *loadConfig((f.dir / "config.json").string());
  Config running = f.parts->config.snapshot();
  EXPECT_NE(saved.chromiumPath, "/nonexistent/browser");
  EXPECT_EQ(running.chromiumPath, saved.chromiumPath);
  EXPECT_EQ(running.playlistIntervalSeconds, 20);
  EXPECT_EQ(running.renderer, "chromium");
}

TEST(PlayerFrame, KioskRequestsGoThroughThePlayersControl) {
  FrameFixture f;
  auto player = f.player();
  // No renderer before the run: the shell lockdown alone shows the requests.
  player->kiosk().pause();
  player->kiosk().drain();
  EXPECT_EQ(f.unlocks, 1);
  EXPECT_EQ(f.locks, 0);
  player->kiosk().resume();
  player->kiosk().pause();
  player->kiosk().resume();
  player->kiosk().drain();
  EXPECT_EQ(f.unlocks, 2);
  EXPECT_EQ(f.locks, 2);
}
