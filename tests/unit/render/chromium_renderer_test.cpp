#include <gtest/gtest.h>

#include <future>

#include <fcntl.h>

#include <algorithm>
#include <limits>
#include <cstdlib>

#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/file_url.hpp"
#include "render/kiosk_host.hpp"
#include "render/kiosk_linux.hpp"
#include "render/kiosk_windows_text.hpp"
#include "render/renderer.hpp"
#include "render_test_support.hpp"

namespace ostrel {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// A fake browser: records its arguments in args.<pid> beside itself, then
// sleeps under its own name so that /proc shows it as a browser.
constexpr const char* kFakeBrowser = R"(#!/bin/bash
printf '%s\n' "$@" > "$(dirname "$0")/args.$$"
exec -a "$0" /usr/bin/perl -e 'sleep 300' -- "$@"
)";

class FakeBrowserTest : public ::testing::Test {
protected:
  void SetUp() override {
    ::setenv("OSTREL_SCREEN_SIZE", "1280x720", 1);
    binDir = dir.path() / "bin";
    fs::create_directories(binDir);
    exe = (binDir / "chromium").string();
    testing::writeText(exe, kFakeBrowser, fs::perms::owner_all);
    profile = (dir.path() / "cache" / "chromium").string();
    page = (dir.path() / "cache" / "playlist.html").string();
    host = std::make_shared<LinuxKioskHost>();
    host->grace = std::chrono::milliseconds(500);
  }
  void TearDown() override {
    // Whatever a failed test left behind: only this test's profile.
    platformKillStaleKiosk(profile, exe);
    ::unsetenv("OSTREL_SCREEN_SIZE");
  }

  std::unique_ptr<ChromiumRenderer> renderer() {
    auto r = std::make_unique<ChromiumRenderer>(exe, profile, host);
    r->vanishInterval = std::chrono::milliseconds(50);
    r->stopGrace = std::chrono::milliseconds(500);
    return r;
  }

  // Argument lists of every start so far, oldest first by process id order of discovery.
  std::vector<std::vector<std::string>> starts() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : fs::directory_iterator(binDir)) {
      if (!startsWith(e.path().filename().string(), "args.")) continue;
      auto text = testing::readAll(e.path());
      if (!text.empty() && text.back() == '\n') text.pop_back();
      out.push_back(split(text, "\n"));
    }
    return out;
  }

  // Waits until the browser with this pid has recorded its arguments.
  bool recorded(long pid) const {
    return testing::eventually([&] { return fs::exists(binDir / ("args." + std::to_string(pid))); });
  }

  TempDir dir;
  fs::path binDir;
  std::string exe, profile, page;
  std::shared_ptr<LinuxKioskHost> host;
};

TEST_F(FakeBrowserTest, StartsOnceWithTheKioskSwitchesThenTheLinuxOnes) {
  auto r = renderer();
  ASSERT_TRUE(r->EnsureRunning(page)) << "start";
  long pid = r->browserPid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(recorded(pid));
  EXPECT_TRUE(fs::is_directory(profile));
  EXPECT_EQ(r->currentUrl(), fileUrl(page));

  auto args = starts().at(0);
  auto fixed = kioskArgs(profile, fileUrl(page));
  ASSERT_GE(args.size(), fixed.size());
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 20), fixed);
  auto extra = std::vector<std::string>(args.begin() + 20, args.end());
  EXPECT_EQ(extra, linuxExtraArgs(::geteuid() == 0, std::pair{1280, 720}));

  // The same page again: nothing new is started.
  ASSERT_TRUE(r->EnsureRunning(page));
  EXPECT_EQ(r->browserPid(), pid);
  EXPECT_TRUE(testing::processLive(pid));
  EXPECT_EQ(starts().size(), 1u);
  r->Stop();
}

TEST_F(FakeBrowserTest, RestartsABrowserKilledFromOutsideAfterClearingSingletons) {
  auto r = renderer();
  ASSERT_TRUE(r->EnsureRunning(page));
  long first = r->browserPid();
  ASSERT_TRUE(recorded(first));
  ::kill(static_cast<pid_t>(first), SIGKILL);
  ASSERT_TRUE(testing::eventually([&] { return !testing::processLive(first); }));
  for (const char* f : {"SingletonLock", "SingletonCookie", "SingletonSocket"})
    testing::writeText(fs::path(profile) / f, "stale");
  testing::writeText(fs::path(profile) / "Preferences", "{}");

  ASSERT_TRUE(r->EnsureRunning(page));
  long second = r->browserPid();
  EXPECT_NE(second, first);
  ASSERT_TRUE(recorded(second));
  EXPECT_EQ(starts().size(), 2u);
  for (const char* f : {"SingletonLock", "SingletonCookie", "SingletonSocket"})
    EXPECT_FALSE(fs::exists(fs::path(profile) / f)) << f;
  EXPECT_TRUE(fs::exists(fs::path(profile) / "Preferences"));
  // The killed browser was collected, not left as a zombie.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(first)));
  r->Stop();
}

TEST_F(FakeBrowserTest, NewPageAddressReplacesTheBrowser) {
  auto r = renderer();
  ASSERT_TRUE(r->EnsureRunning(page));
  long first = r->browserPid();
  ASSERT_TRUE(recorded(first));
  const std::string other = (dir.path() / "cache" / "other.html").string();
  ASSERT_TRUE(r->EnsureRunning(other));
  long second = r->browserPid();
  ASSERT_NE(second, first);
  ASSERT_TRUE(recorded(second));
  EXPECT_FALSE(testing::processLive(first));
  EXPECT_TRUE(testing::processLive(second));
  EXPECT_EQ(r->currentUrl(), fileUrl(other));
  auto s = starts();
  ASSERT_EQ(s.size(), 2u);
  bool sawNew = false;
  for (const auto& args : s) sawNew = sawNew || args.at(19) == "--app=" + fileUrl(other);
  EXPECT_TRUE(sawNew);
  r->Stop();
}

TEST_F(FakeBrowserTest, StopEndsTheBrowserAndTheNextStartIsFresh) {
  auto r = renderer();
  ASSERT_TRUE(r->EnsureRunning(page));
  long first = r->browserPid();
  ASSERT_TRUE(recorded(first));
  r->Stop();
  EXPECT_FALSE(testing::processLive(first));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(first)));
  EXPECT_EQ(r->currentUrl(), "");
  EXPECT_EQ(r->browserPid(), 0);
  EXPECT_FALSE(platformKioskAlive(profile, exe));

  ASSERT_TRUE(r->EnsureRunning(page));
  EXPECT_NE(r->browserPid(), first);
  EXPECT_TRUE(testing::processLive(r->browserPid()));
  r->Stop();
}

TEST_F(FakeBrowserTest, LeavesAnotherProfilesBrowserAlone) {
  testing::Dummy users("/usr/lib/chromium/chromium", {"--user-data-dir=" + dir.str() + "/home/.config/chromium"});
  testing::Dummy lookalike("/usr/lib/chromium/chromium", {"--user-data-dir=" + profile + "-old"});
  auto r = renderer();
  ASSERT_TRUE(r->EnsureRunning(page));
  ASSERT_TRUE(r->EnsureRunning((dir.path() / "cache" / "b.html").string()));
  r->Stop();
  EXPECT_FALSE(users.ended());
  EXPECT_FALSE(lookalike.ended());
  EXPECT_TRUE(testing::processLive(users.pid()));
}

TEST_F(FakeBrowserTest, StopsALeftoverBrowserOfAnEarlierRun) {
  // A browser of this profile that this renderer did not start.
  testing::Dummy leftover("/usr/lib/chromium/chromium", {"--user-data-dir=" + profile});
  auto r = renderer();
  ASSERT_TRUE(r->EnsureRunning(page));
  EXPECT_TRUE(leftover.awaitEnd());
  EXPECT_TRUE(testing::processLive(r->browserPid()));
  r->Stop();
}

TEST_F(FakeBrowserTest, BareNameFoundThroughPath) {
  const char* oldPath = std::getenv("PATH");
  std::string saved = oldPath ? oldPath : "";
  ::setenv("PATH", (binDir.string() + ":" + saved).c_str(), 1);
  ChromiumRenderer r("chromium", profile, host);
  r.vanishInterval = std::chrono::milliseconds(50);
  auto res = r.EnsureRunning(page);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_TRUE(recorded(r.browserPid()));
  r.Stop();
}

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
  testing::writeText(dir.path() / "fake", "#!/bin/sh\n", fs::perms::owner_all);
  auto host = std::make_shared<ScriptedHost>();
  ChromiumRenderer r((dir.path() / "fake").string(), dir.str() + "/p", host);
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
  testing::writeText(dir.path() / "fake", "#!/bin/sh\n", fs::perms::owner_all);
  auto host = std::make_shared<ScriptedHost>();
  ChromiumRenderer r((dir.path() / "fake").string(), dir.str() + "/p", host);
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
  testing::writeText(dir.path() / "fake", "#!/bin/sh\n", fs::perms::owner_all);
  auto host = std::make_shared<ScriptedHost>();
  ChromiumRenderer r((dir.path() / "fake").string(), dir.str() + "/p", host);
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
  testing::writeText(dir.path() / "fake", "#!/bin/sh\n", fs::perms::owner_all);
  auto host = std::make_shared<ScriptedHost>();
  ChromiumRenderer chromium((dir.path() / "fake").string(), dir.str() + "/p", host);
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

namespace ostrel {
namespace {

// The real browser under a private X server: recognised through /proc, given
// the screen's size, and stopped with its whole process tree.
class RealChromiumTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (lookPath("Xvfb").empty() || !fs::exists("/usr/bin/chromium") || lookPath("xdpyinfo").empty())
      GTEST_SKIP() << "needs Xvfb, xdpyinfo and /usr/bin/chromium";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x720x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string xvfb = lookPath("Xvfb");
    ASSERT_EQ(::posix_spawn(&xvfbPid, xvfb.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string display;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') display += c;
    ::close(fds[0]);
    ASSERT_FALSE(display.empty()) << "Xvfb gave no display";
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    ::unsetenv("OSTREL_SCREEN_SIZE");
  }
  void TearDown() override {
    if (!profile.empty()) platformKillStaleKiosk(profile, "/usr/bin/chromium");
    if (xvfbPid > 0) {
      ::kill(xvfbPid, SIGTERM);
      int st = 0;
      ::waitpid(xvfbPid, &st, 0);
    }
  }
  pid_t xvfbPid = 0;
  TempDir dir;
  std::string profile;
};

TEST_F(RealChromiumTest, StartsFullScreenAndStopsTheWholeTree) {
  profile = (dir.path() / "chromium").string();
  const auto page = dir.path() / "page.html";
  testing::writeText(page, "<!DOCTYPE html><title>kiosk</title><p>kiosk</p>");
  ChromiumRenderer r("chromium", profile);
  ASSERT_TRUE(r.EnsureRunning(page.string()));
  const long pid = r.browserPid();
  ASSERT_TRUE(testing::eventually([&] {
    auto found = findKioskProcesses(profile, "chromium");
    return std::find(found.begin(), found.end(), pid) != found.end();
  }, std::chrono::milliseconds(15000)));
  std::string cmdline = testing::readProc("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_NE(cmdline.find(std::string("--window-size=1280,720\0", 23)), std::string::npos);
  EXPECT_NE(cmdline.find("--app=" + fileUrl(page.string())), std::string::npos);
  // Its helpers share its process group.
  ASSERT_TRUE(testing::eventually([&] {
    int n = 0;
    for (const auto& p : scanProcesses())
      if (::getpgid(static_cast<pid_t>(p.pid)) == static_cast<pid_t>(pid)) ++n;
    return n > 1;
  }, std::chrono::milliseconds(15000)));

  // Unchanged page: the same browser stays.
  ASSERT_TRUE(r.EnsureRunning(page.string()));
  EXPECT_EQ(r.browserPid(), pid);

  r.Stop();
  EXPECT_FALSE(platformKioskAlive(profile, "chromium"));
  EXPECT_TRUE(testing::eventually([&] { return ::kill(-static_cast<pid_t>(pid), 0) != 0; }));
}

}  // namespace
}  // namespace ostrel
