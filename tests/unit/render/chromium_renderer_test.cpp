// The renderers' steps against a scripted host, and their waits on the clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <optional>

#include "render/kiosk_host.hpp"
#include "render/kiosk_text_windows.hpp"
#include "render/renderer.hpp"
#include "support/gate.hpp"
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
  std::function<void()> onAlive;  // runs first in every alive() query
  bool failStart = false;
  long nextPid = 100;
  // The answers of the screen-size queries in turn; none once they run out.
  std::deque<std::optional<ScreenSize>> sizes;
  int sizeQueries = 0;
  // The screen each start's switches were made for, and each start's arguments.
  std::vector<std::optional<ScreenSize>> startedFor;
  std::vector<std::vector<std::string>> startArgs;

  std::function<void()> onSize;  // runs first in every screen-size query
  std::optional<ScreenSize> screenSize() override {
    if (onSize) onSize();
    ++sizeQueries;
    if (sizes.empty()) return std::nullopt;
    auto s = sizes.front();
    sizes.pop_front();
    return s;
  }
  std::vector<std::string> extraArgs(std::optional<ScreenSize> screen) override {
    startedFor.push_back(screen);
    if (!screen) return {"--disable-features=Extra"};
    return {"--window-size=" + std::to_string(screen->first) + "," + std::to_string(screen->second),
            "--disable-features=Extra"};
  }

  // What a sweep reports: whether it found browsers of the profile.
  bool staleFound = true;
  bool killStale(const std::string&, const std::string&) override {
    calls.push_back("kill");
    return staleFound;
  }
  bool alive(const std::string&, const std::string&) override {
    if (onAlive) onAlive();
    calls.push_back("alive");
    if (aliveAnswersTrue > 0) {
      --aliveAnswersTrue;
      return true;
    }
    return false;
  }
  Result<std::unique_ptr<BrowserProcess>> start(const std::string&, const std::vector<std::string>& args) override {
    calls.push_back("start");
    startArgs.push_back(args);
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

TEST(KioskSwitches, HostAdditionsMergeIntoTheFeatureListsTheyExtend) {
  const std::vector<std::string> fixed = {"--kiosk", "--disable-features=A,B", "--app=file:///p.html"};
  struct Case {
    const char* what;
    std::vector<std::string> base, extra, want;
  };
  const Case cases[] = {
      {"nothing added", fixed, {}, fixed},
      {"plain switches go last, in order", fixed, {"--x", "--y=1"},
       {"--kiosk", "--disable-features=A,B", "--app=file:///p.html", "--x", "--y=1"}},
      {"features join the fixed list in its place, each name once", fixed,
       {"--x", "--disable-features=B,C,,D"},
       {"--kiosk", "--disable-features=A,B,C,D", "--app=file:///p.html", "--x"}},
      {"a name that only starts like another is its own", fixed, {"--disable-features=AB"},
       {"--kiosk", "--disable-features=A,B,AB", "--app=file:///p.html"}},
      {"no list yet: the first becomes it, the next joins it", {"--kiosk"},
       {"--disable-features=C", "--x", "--disable-features=D,C"}, {"--kiosk", "--disable-features=C,D", "--x"}},
      {"enabled features are a list of their own", fixed, {"--enable-features=B"},
       {"--kiosk", "--disable-features=A,B", "--app=file:///p.html", "--enable-features=B"}},
  };
  for (const auto& c : cases) EXPECT_EQ(withExtraArgs(c.base, c.extra), c.want) << c.what;
  // The fixed kiosk switches keep their one list with a host's names in it.
  auto all = withExtraArgs(kioskArgs("/p", "file:///s.html"), {"--disable-features=Extra"});
  EXPECT_EQ(all.size(), 20u);
  EXPECT_EQ(all.at(17), "--disable-features=BackForwardCache,TranslateUI,GlobalMediaControls,MediaRouter,Extra");
}

// A renderer on a scripted host, with a stand-in executable to find.
struct ScriptedRenderer {
  TempDir dir;
  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
  std::unique_ptr<ChromiumRenderer> r;
  std::string page;

  ScriptedRenderer() {
    testing::writeText(dir.path() / kFake, "#!/bin/sh\n", fs::perms::owner_all);
    r = std::make_unique<ChromiumRenderer>((dir.path() / kFake).string(), dir.str() + "/p", host);
    r->vanishInterval = std::chrono::milliseconds(1);
    page = dir.str() + "/a.html";
    *host->childRunning = true;  // every browser started keeps running
  }
  int starts() const { return static_cast<int>(std::count(host->calls.begin(), host->calls.end(), "start")); }
};

// Runs f with standard output captured; what it printed.
template <class F>
std::string printed(F&& f) {
  ::testing::internal::CaptureStdout();
  f();
  return ::testing::internal::GetCapturedStdout();
}

// The status (what the watchdog asks) answers at once while a restart waits
// for the old browser to go: the wait holds no lock that readers take.
TEST(ChromiumRendererSteps, StatusAnswersWhileARestartWaitsForTheOldBrowser) {
  ScriptedRenderer s;
  ASSERT_TRUE(s.r->EnsureRunning(s.page));
  const long pid = s.r->browserPid();
  const std::string url = s.r->currentUrl();
  ASSERT_FALSE(url.empty());

  testing::Gate waiting, release;
  std::atomic<bool> held{false};
  s.host->aliveAnswersTrue = 100;  // the old browser lingers
  s.host->onAlive = [&] {
    if (held.exchange(true)) return;
    waiting.open();
    release.wait();
  };
  auto restart = std::async(std::launch::async, [&] { return s.r->Restart("test"); });
  auto status = std::async(std::launch::async, [&] {
    if (!waiting.wait()) return std::make_pair(std::string("restart never waited"), 0L);
    return std::make_pair(s.r->currentUrl(), s.r->browserPid());
  });
  // Lets the restart go on however the test ends, so that nothing hangs.
  struct OpenOnExit {
    testing::Gate& gate;
    ~OpenOnExit() { gate.open(); }
  } openOnExit{release};
  ASSERT_EQ(status.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // While the restart is under way, the last start is what they see.
  EXPECT_EQ(status.get(), std::make_pair(url, pid));
  release.open();
  ASSERT_EQ(restart.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_TRUE(restart.get());
  EXPECT_NE(s.r->browserPid(), pid);
  EXPECT_EQ(s.r->currentUrl(), url);
}

TEST(ChromiumRendererScreen, RestartsOnlyWhenTheScreenSizeBecomesKnownOrChanges) {
  using Size = std::optional<ScreenSize>;
  const Size none, hd = ScreenSize{1280, 720}, fhd = ScreenSize{1920, 1080};
  struct Case {
    const char* what;
    std::vector<Size> answers;  // at the start, then at each later call on the same page
    std::vector<Size> startedFor;
    std::string said;
  };
  const Case cases[] = {
      {"unknown at the start, known later: one restart", {none, none, hd, hd, hd}, {none, hd},
       "kiosk: screen is now 1280x720; restarting the browser to fill it\n"},
      {"known at the start and unchanged: no restart", {hd, hd, hd}, {hd}, ""},
      {"monitor swapped: a restart for the new size", {fhd, fhd, hd, hd}, {fhd, hd},
       "kiosk: screen is now 1280x720; restarting the browser to fill it\n"},
      {"failed queries while it runs: no restart", {fhd, none, none, fhd}, {fhd}, ""},
      {"never known: no restart", {none, none, none}, {none}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRenderer s;
    s.host->sizes.assign(c.answers.begin(), c.answers.end());
    std::string said = printed([&] {
      for (size_t i = 0; i < c.answers.size(); ++i) ASSERT_TRUE(s.r->EnsureRunning(s.page)) << i;
    });
    EXPECT_EQ(s.host->sizeQueries, static_cast<int>(c.answers.size()));
    EXPECT_EQ(s.host->startedFor, c.startedFor);
    EXPECT_EQ(s.starts(), static_cast<int>(c.startedFor.size()));
    EXPECT_EQ(said, c.said);
    // A restart stops the old browser first and stays on the same page.
    for (const auto& args : s.host->startArgs) EXPECT_EQ(args.at(19), "--app=" + s.r->currentUrl());
    EXPECT_EQ(s.r->browserPid(), 100 + static_cast<long>(c.startedFor.size()) - 1);
  }
}

TEST(ChromiumRendererScreen, ANewStartWithoutAnAnswerKeepsTheLastSize) {
  // The screen's size hardly ever changes: a restart for another page while
  // the server does not answer still fills the screen.
  ScriptedRenderer s;
  s.host->sizes = {ScreenSize{1920, 1080}, std::nullopt};
  ASSERT_TRUE(s.r->EnsureRunning(s.page));
  ASSERT_TRUE(s.r->EnsureRunning(s.dir.str() + "/b.html"));
  EXPECT_EQ(s.host->startedFor, (std::vector<std::optional<ScreenSize>>{ScreenSize{1920, 1080}, ScreenSize{1920, 1080}}));
  EXPECT_EQ(s.host->startArgs.back().at(20), "--window-size=1920,1080");
  // So does the start after a stop (a resume from a pause).
  s.r->Stop();
  ASSERT_TRUE(s.r->EnsureRunning(s.page));
  EXPECT_EQ(s.host->startedFor.back(), (ScreenSize{1920, 1080}));
  // An answer, though, goes first.
  s.host->sizes = {ScreenSize{1280, 720}};
  ASSERT_TRUE(s.r->EnsureRunning(s.dir.str() + "/c.html"));
  EXPECT_EQ(s.host->startedFor.back(), (ScreenSize{1280, 720}));
}

// The sweep for stale browsers at bring-up and the start right after it:
// the process list is read once when the sweep found nothing, and what a
// sweep found counts for the one operation after it.
TEST(ChromiumRendererSweep, AStartRightAfterASweepDoesNotLookAgain) {
  struct Case {
    const char* what;
    bool found;                                   // what the sweep reports
    std::function<void(ChromiumRenderer&, const std::string&)> between;  // before the sweep
    std::vector<std::string> calls;               // from the sweep on
  };
  const auto nothing = [](ChromiumRenderer&, const std::string&) {};
  const Case cases[] = {
      {"none found: started at once", false, nothing, {"kill", "start"}},
      {"some found: they are watched going, not looked for again", true, nothing, {"kill", "alive", "start"}},
      {"a browser of ours about: looked for again", false,
       [](ChromiumRenderer& r, const std::string& page) { ASSERT_TRUE(r.EnsureRunning(page + ".first.html")); },
       {"kill", "kill", "alive", "start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRenderer s;
    c.between(*s.r, s.page);
    s.host->calls.clear();
    s.host->staleFound = c.found;
    s.r->killStale();
    ASSERT_TRUE(s.r->EnsureRunning(s.page));
    EXPECT_EQ(s.host->calls, c.calls);
  }
}

TEST(ChromiumRendererSweep, ASweepCountsForTheNextOperationAlone) {
  ScriptedRenderer s;
  s.host->staleFound = false;
  s.r->killStale();
  // The stop takes the sweep: nothing of ours to stop, nothing to look for.
  s.r->Stop();
  EXPECT_EQ(s.host->calls, (std::vector<std::string>{"kill"}));
  // The start after it looks for itself.
  ASSERT_TRUE(s.r->EnsureRunning(s.page));
  EXPECT_EQ(s.host->calls, (std::vector<std::string>{"kill", "kill", "start"}));

  // A start that fails before it gets to the browser uses the sweep up too.
  ScriptedRenderer t;
  t.host->staleFound = false;
  t.r->killStale();
  fs::remove(t.dir.path() / kFake);
  ASSERT_FALSE(t.r->EnsureRunning(t.page));
  testing::writeText(t.dir.path() / kFake, "#!/bin/sh\n", fs::perms::owner_all);
  ASSERT_TRUE(t.r->EnsureRunning(t.page));
  EXPECT_EQ(t.host->calls, (std::vector<std::string>{"kill", "kill", "start"}));
}

// The screen's size asked ahead, beside the caller: the start takes that
// answer, waiting for it when it is not in yet, and asks no second time.
TEST(ChromiumRendererScreen, TheStartTakesTheSizeAskedAhead) {
  ScriptedRenderer s;
  s.host->sizes = {ScreenSize{1920, 1080}, ScreenSize{1280, 720}};
  testing::Gate asked, answer;
  s.host->onSize = [&] {
    asked.open();
    ASSERT_TRUE(answer.wait());
  };
  s.r->lookAhead();
  // The query is under way while the caller goes on.
  ASSERT_TRUE(asked.wait());
  s.r->lookAhead();  // one at a time
  auto start = std::async(std::launch::async, [&] { return s.r->EnsureRunning(s.page); });
  answer.open();
  ASSERT_EQ(start.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_TRUE(start.get());
  EXPECT_EQ(s.host->sizeQueries, 1);
  EXPECT_EQ(s.host->startedFor, (std::vector<std::optional<ScreenSize>>{ScreenSize{1920, 1080}}));
  // The answer served one operation; the next one asks afresh.
  printed([&] { ASSERT_TRUE(s.r->EnsureRunning(s.page)); });
  EXPECT_EQ(s.host->sizeQueries, 2);
  EXPECT_EQ(s.host->startedFor.back(), (ScreenSize{1280, 720}));
}

TEST(ChromiumRendererScreen, ALookAheadNobodyTookEndsWithTheRenderer) {
  auto host = std::make_shared<ScriptedHost>();
  testing::Gate asked, answer;
  host->onSize = [&] {
    asked.open();
    ASSERT_TRUE(answer.wait());
  };
  TempDir dir;
  std::future<void> gone;
  {
    auto r = std::make_unique<ChromiumRenderer>((dir.path() / kFake).string(), dir.str() + "/p", host);
    r->lookAhead();
    ASSERT_TRUE(asked.wait());
    gone = std::async(std::launch::async, [r = std::move(r)]() mutable { r.reset(); });
  }
  // The renderer waits for its query before it goes.
  EXPECT_EQ(gone.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  answer.open();
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(host->sizeQueries, 1);
}

TEST(ChromiumRendererRestart, StartsAgainOnTheLastPage) {
  ScriptedRenderer s;
  s.host->sizes = {ScreenSize{1280, 720}, ScreenSize{1280, 720}};
  ASSERT_TRUE(s.r->EnsureRunning(s.page));
  const std::string address = s.r->currentUrl();
  const long first = s.r->browserPid();
  s.host->calls.clear();

  Result<void> res;
  std::string said = printed([&] { res = s.r->Restart("no sign of life from the shell page for 30s"); });
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(said, "kiosk: restarting the browser: no sign of life from the shell page for 30s\n");
  // Stopped, gone, started again on the same page: even though it runs.
  EXPECT_EQ(s.host->calls, (std::vector<std::string>{"kill", "alive", "start"}));
  EXPECT_NE(s.r->browserPid(), first);
  EXPECT_EQ(s.r->currentUrl(), address);
  EXPECT_EQ(s.host->startArgs.back().at(19), "--app=" + address);
  EXPECT_EQ(s.host->startedFor.back(), (ScreenSize{1280, 720}));

  // A start that fails is the restart's error; the page is kept for the next try.
  s.host->failStart = true;
  auto failed = s.r->Restart("again");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "fork/exec: denied");
  EXPECT_EQ(s.r->currentUrl(), address);
  s.host->failStart = false;
  ASSERT_TRUE(s.r->Restart("and again"));
  EXPECT_EQ(s.host->startArgs.back().at(19), "--app=" + address);
}

TEST(ChromiumRendererRestart, NothingToRestartBeforeAStartOrAfterAStop) {
  ScriptedRenderer s;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "never started" : "stopped");
    s.host->calls.clear();
    Result<void> res;
    std::string said = printed([&] { res = s.r->Restart("watchdog"); });
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "kiosk restart: no browser to restart (not started, or stopped on purpose)");
    EXPECT_EQ(said, "");
    EXPECT_EQ(s.host->calls, std::vector<std::string>{});
    EXPECT_EQ(s.r->currentUrl(), "");
    ASSERT_TRUE(s.r->EnsureRunning(s.page));
    s.r->Stop();
  }
  // A renderer without a browser to run says so first.
  ChromiumRenderer unconfigured("", s.dir.str() + "/p", s.host);
  auto res = unconfigured.Restart("watchdog");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "chromium path not configured");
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
  EXPECT_EQ(r.kiosk(), nullptr);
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
