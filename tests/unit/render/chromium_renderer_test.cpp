// The renderers' steps against a scripted host, and their waits on the clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <limits>

#include "render/kiosk_host.hpp"
#include "render/renderer.hpp"
#include "support/process.hpp"

namespace ostrel {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// A stand-in browser for a scripted host, which never starts it: found as a
// program by its mode on POSIX and by its ".exe" on Windows.
constexpr const char* kFake = "fake.exe";

TEST(ChromiumRendererErrors, PathMissingOrNotFound) {
  TempDir dir;
  ChromiumRenderer none("", dir.str() + "/p");
  auto r1 = none.EnsureRunning(dir.str() + "/x.html");
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message(), "chromium path not configured");

  ChromiumRenderer missing("ostrel-no-such-browser", dir.str() + "/p");
  auto r2 = missing.EnsureRunning(dir.str() + "/x.html");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(),
            "chromium not found: exec: \"ostrel-no-such-browser\": executable file not found in $PATH");
  ASSERT_NE(r2.error().cause(), nullptr);
  EXPECT_FALSE(fs::exists(dir.path() / "p"));
}

// A host that scripts the process queries, for the order of the steps.
struct ScriptedHost : KioskHost {
  struct Proc : BrowserProcess {
    Proc(long id, std::shared_ptr<bool> live) : id_(id), live_(std::move(live)) {}
    bool running() override { return *live_; }
    void terminate(std::chrono::milliseconds) override {}
    long pid() const override { return id_; }
    long id_;
    std::shared_ptr<bool> live_;
  };
  std::vector<std::string> calls;
  // Whether the started child itself still runs; the process list may disagree.
  std::shared_ptr<bool> childRunning = std::make_shared<bool>(false);
  int aliveAnswersTrue = 0;  // how many alive() queries still find a process
  bool failStart = false;
  long nextPid = 100;

  void killStale(const std::string&, const std::string&) override { calls.push_back("kill"); }
  bool alive(const std::string&, const std::string&) override {
    calls.push_back("alive");
    if (aliveAnswersTrue > 0) {
      --aliveAnswersTrue;
      return true;
    }
    return false;
  }
  Result<std::unique_ptr<BrowserProcess>> start(const std::string&, const std::vector<std::string>&) override {
    calls.push_back("start");
    if (failStart) return fail("fork/exec: denied");
    return std::unique_ptr<BrowserProcess>(std::make_unique<Proc>(nextPid++, childRunning));
  }
};

TEST(ChromiumRendererSteps, WaitsAtMostTenChecksForTheOldBrowserToVanish) {
  TempDir dir;
  testing::writeText(dir.path() / kFake, "#!/bin/sh\n", fs::perms::owner_all);
  auto host = std::make_shared<ScriptedHost>();
  ChromiumRenderer r((dir.path() / kFake).string(), dir.str() + "/p", host);
  r.vanishInterval = std::chrono::milliseconds(1);

  host->aliveAnswersTrue = 100;  // never vanishes
  ASSERT_TRUE(r.EnsureRunning(dir.str() + "/a.html"));
  EXPECT_EQ(std::count(host->calls.begin(), host->calls.end(), "alive"), 10);
  EXPECT_EQ(host->calls.front(), "kill");
  EXPECT_EQ(host->calls.back(), "start");

  // Same page, browser alive: one query and nothing else.
  host->calls.clear();
  host->aliveAnswersTrue = 1;
  ASSERT_TRUE(r.EnsureRunning(dir.str() + "/a.html"));
  EXPECT_EQ(host->calls, (std::vector<std::string>{"alive"}));

  // Same page, browser gone: stop, one check finds none, start.
  host->calls.clear();
  host->aliveAnswersTrue = 0;
  ASSERT_TRUE(r.EnsureRunning(dir.str() + "/a.html"));
  EXPECT_EQ(host->calls, (std::vector<std::string>{"alive", "kill", "alive", "start"}));

  // Same page, our child still running though the process list misses it
  // (a wrapper script in the middle of exec'ing the browser): left alone.
  host->calls.clear();
  *host->childRunning = true;
  const long pid = r.browserPid();
  ASSERT_TRUE(r.EnsureRunning(dir.str() + "/a.html"));
  EXPECT_EQ(host->calls, std::vector<std::string>{});
  EXPECT_EQ(r.browserPid(), pid);
}

TEST(ChromiumRendererSteps, StartFailureKeepsTheLastAddress) {
  TempDir dir;
  testing::writeText(dir.path() / kFake, "#!/bin/sh\n", fs::perms::owner_all);
  auto host = std::make_shared<ScriptedHost>();
  ChromiumRenderer r((dir.path() / kFake).string(), dir.str() + "/p", host);
  r.vanishInterval = std::chrono::milliseconds(1);
  ASSERT_TRUE(r.EnsureRunning(dir.str() + "/a.html"));
  const std::string before = r.currentUrl();
  long pid = r.browserPid();
  host->failStart = true;
  auto res = r.EnsureRunning(dir.str() + "/b.html");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "fork/exec: denied");
  EXPECT_EQ(r.currentUrl(), before);
  EXPECT_EQ(r.browserPid(), pid);
}

// Plays on a manual clock in the background; the showing ends only when the
// test moves the clock or ends the context.
std::future<Result<void>> playInBackground(Renderer& r, const Context& ctx, const std::string& page,
                                           std::chrono::seconds d) {
  return std::async(std::launch::async, [&r, ctx, page, d] { return r.Play(ctx, page, d); });
}

// The showing is not over and still waits on the clock for exactly what is
// left of it: a wait whose time has come no longer counts as pending, so a
// showing that ended early cannot pass.
::testing::AssertionResult stillShowing(const ManualClock& clock, std::future<Result<void>>& f, Duration left) {
  auto pending = clock.awaitPendingWait();
  if (!pending) return ::testing::AssertionFailure() << "nothing waits on the clock";
  if (*pending != left)
    return ::testing::AssertionFailure() << "waits " << pending->count() << " ns more instead of " << left.count();
  if (f.wait_for(std::chrono::seconds(0)) != std::future_status::timeout)
    return ::testing::AssertionFailure() << "the showing is over";
  return ::testing::AssertionSuccess();
}

TEST(ChromiumRendererPlay, WaitsForTheDurationOrTheContext) {
  TempDir dir;
  testing::writeText(dir.path() / kFake, "#!/bin/sh\n", fs::perms::owner_all);
  auto host = std::make_shared<ScriptedHost>();
  ChromiumRenderer r((dir.path() / kFake).string(), dir.str() + "/p", host);
  r.vanishInterval = std::chrono::milliseconds(1);

  ManualClock clock;
  auto showing = playInBackground(r, Context::background(clock), dir.str() + "/a.html", std::chrono::seconds(1));
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(stillShowing(clock, showing, std::chrono::milliseconds(1)));
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(showing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(showing.get());

  // Zero duration: until the context ends, then its error.
  auto ctx = Context::background(clock).withTimeout(std::chrono::milliseconds(100));
  auto endless = playInBackground(r, ctx, dir.str() + "/a.html", std::chrono::seconds(0));
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(std::chrono::hours(1000));
  ASSERT_EQ(endless.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto res = endless.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(isCancellation(res.error()));

  auto cancelled = Context::background(clock).child();
  cancelled.cancel();
  auto res2 = r.Play(cancelled, dir.str() + "/a.html", std::chrono::seconds(30));
  ASSERT_FALSE(res2);
  EXPECT_TRUE(isCancellation(res2.error()));
}

TEST(ConsoleRendererPlay, ZeroDurationReturnsAtOnce) {
  ConsoleRenderer r;
  ManualClock clock;  // never moves: a wait would never end
  EXPECT_TRUE(r.Play(Context::background(clock), "/tmp/x.html", std::chrono::seconds(0)));
  EXPECT_FALSE(r.isChromium());
  auto cancelled = Context::background(clock).child();
  cancelled.cancel();
  EXPECT_FALSE(r.Play(cancelled, "/tmp/x.html", std::chrono::seconds(5)));
}

TEST(RendererPlay, AbsurdDurationsStillWaitForTheContext) {
  // Seconds beyond what a nanosecond clock holds would wrap negative and end
  // the wait at once, turning the playback loop into a spin.
  TempDir dir;
  testing::writeText(dir.path() / kFake, "#!/bin/sh\n", fs::perms::owner_all);
  auto host = std::make_shared<ScriptedHost>();
  ChromiumRenderer chromium((dir.path() / kFake).string(), dir.str() + "/p", host);
  ConsoleRenderer console;
  for (auto seconds : {std::chrono::seconds(std::numeric_limits<int64_t>::max()), std::chrono::seconds(9300000000LL)})
    for (Renderer* r : std::initializer_list<Renderer*>{&console, &chromium}) {
      ManualClock clock;
      auto ctx = Context::background(clock).withTimeout(std::chrono::milliseconds(200));
      auto showing = playInBackground(*r, ctx, dir.str() + "/a.html", seconds);
      ASSERT_TRUE(clock.awaitSleepers(1));
      clock.advance(std::chrono::milliseconds(199));
      EXPECT_TRUE(stillShowing(clock, showing, std::chrono::milliseconds(1))) << seconds.count();
      clock.advance(std::chrono::milliseconds(1));
      ASSERT_EQ(showing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      auto res = showing.get();
      ASSERT_FALSE(res);
      EXPECT_TRUE(isCancellation(res.error()));
    }
}

}  // namespace
}  // namespace ostrel
