#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "player/kiosk_watchdog.hpp"
#include "support/fake_kiosk.hpp"
#include "support/process.hpp"

using namespace ostrel;
using namespace std::chrono_literals;

namespace {

struct WatchdogFixture {
  ManualClock clock;
  std::atomic<bool> shown{true};
  std::mutex mu;
  std::vector<std::string> restarts;
  KioskWatchdog dog{clock, KioskWatch{[this] { return shown.load(); },
                                      [this](const std::string& why) {
                                        std::lock_guard lk(mu);
                                        restarts.push_back(why);
                                      }}};
  size_t count() {
    std::lock_guard lk(mu);
    return restarts.size();
  }
  // Moves time on in check-sized steps, checking after each, as the service does.
  void pass(Duration d, const std::function<void()>& each = {}) {
    for (Duration t{}; t < d; t += KioskWatchdog::kCheckEvery) {
      clock.advance(KioskWatchdog::kCheckEvery);
      if (each) each();
      dog.check();
    }
  }
};

}  // namespace

TEST(KioskWatchdog, RestartsOnlyAfterThirtySecondsOfSilenceWhileShown) {
  WatchdogFixture f;
  f.dog.check();  // the first check starts the count
  // Signs every 5 s keep the browser for as long as they come.
  f.pass(10min, [&] { f.dog.noteAlive("L1"); });
  EXPECT_EQ(f.count(), 0u);
  // Silence: 25 s is not yet enough, 30 s is.
  f.pass(25s);
  EXPECT_EQ(f.count(), 0u);
  f.pass(5s);
  ASSERT_EQ(f.count(), 1u);
  EXPECT_NE(f.restarts[0].find("no sign of life from the shell page for 30s"), std::string::npos) << f.restarts[0];
  EXPECT_NE(f.restarts[0].find("\"L1\""), std::string::npos) << f.restarts[0];
  // The new browser gets the full limit before the next restart, not one per check.
  f.pass(25s);
  EXPECT_EQ(f.count(), 1u);
  f.pass(5s);
  EXPECT_EQ(f.count(), 2u);
  EXPECT_NE(f.restarts[1].find("last showing \"L1\""), std::string::npos);
}

TEST(KioskWatchdog, SilenceWhileTheKioskIsMeantToBeDownCountsForNothing) {
  WatchdogFixture f;
  f.dog.check();
  f.dog.noteAlive("");
  // Paused to the desktop for ten minutes: no page, no signs, no restart.
  f.shown = false;
  f.pass(10min);
  EXPECT_EQ(f.count(), 0u);
  // Back: the page has the full limit to speak again.
  f.shown = true;
  f.pass(25s);
  EXPECT_EQ(f.count(), 0u);
  f.pass(10s);
  ASSERT_EQ(f.count(), 1u);
  EXPECT_NE(f.restarts[0].find("no item"), std::string::npos) << f.restarts[0];
}

TEST(KioskWatchdog, RunsAsAServiceOnTheClock) {
  WatchdogFixture f;
  Context root = Context::background(f.clock);
  Context run = root.child();
  std::thread t([&] { f.dog.run(run); });
  // Ticks every 5 s: the first starts the count, the seventh finds 30 s of silence.
  for (int i = 0; i < 6; ++i) {
    auto next = f.clock.awaitPendingWait();
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, KioskWatchdog::kCheckEvery);
    f.clock.advance(*next);
  }
  ASSERT_TRUE(f.clock.awaitPendingWait());
  EXPECT_EQ(f.count(), 0u);
  f.clock.advance(KioskWatchdog::kCheckEvery);
  EXPECT_TRUE(ostrel::testing::eventually([&] { return f.count() == 1; }));
  run.cancel();
  t.join();
}

TEST(KioskWatchdog, WatchesTheKioskBrowserOfARenderer) {
  ManualClock clock;
  EXPECT_EQ(watchKiosk(clock, nullptr), nullptr);  // no kiosk browser, nothing to watch

  ostrel::testing::FakeKiosk kiosk;
  auto dog = watchKiosk(clock, kiosk.kiosk());
  ASSERT_NE(dog, nullptr);
  auto silence = [&] {
    dog->check();
    clock.advance(KioskWatchdog::kSilenceLimit);
    dog->check();
  };
  // Never started, or stopped: silence restarts nothing.
  silence();
  EXPECT_EQ(kiosk.restarts, 0);
  // Shown and silent: the browser is restarted.
  ASSERT_TRUE(kiosk.EnsureRunning("/cache/playlist.html"));
  silence();
  EXPECT_EQ(kiosk.restarts, 1);
  kiosk.Stop();
  silence();
  EXPECT_EQ(kiosk.restarts, 1);
}
