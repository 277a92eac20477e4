// The Linux kiosk host for real: fake browsers (scripts that sleep under
// their own name), processes found through /proc, and the real browser under
// a private X server when one is installed.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>

#include "base/file_url.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "render/kiosk_host.hpp"
#include "render/kiosk_linux.hpp"
#include "render/kiosk_text_windows.hpp"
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

  // The fixed switches, the Linux feature names merged into the one
  // --disable-features, then the Linux switches for the screen's size.
  auto args = starts().at(0);
  EXPECT_EQ(args, withExtraArgs(kioskArgs(profile, fileUrl(page)), linuxExtraArgs(::geteuid() == 0, ScreenSize{1280, 720})));
  EXPECT_EQ(std::count_if(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("--disable-features="); }), 1);
  EXPECT_NE(std::find(args.begin(), args.end(), "--window-size=1281,720"), args.end());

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

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

// The real browser under a private X server: recognised through /proc, given
// the screen's size, and stopped with its whole process tree.
class RealChromiumTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "needs /usr/bin/chromium";
    x = std::make_unique<testing::PrivateXServer>(std::vector<std::string>{"1280x720x24"});
    ASSERT_FALSE(x->display().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", x->display().c_str(), 1);
    ::unsetenv("OSTREL_SCREEN_SIZE");
  }
  void TearDown() override {
    if (!profile.empty()) platformKillStaleKiosk(profile, "/usr/bin/chromium");
    x.reset();
  }
  std::unique_ptr<testing::PrivateXServer> x;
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
  EXPECT_NE(cmdline.find(std::string("--window-size=1281,720\0", 23)), std::string::npos);
  EXPECT_NE(cmdline.find("--app=" + fileUrl(page.string())), std::string::npos);
  // Its helpers share its process group.
  ASSERT_TRUE(testing::eventually([&] {
    int n = 0;
    for (const auto& p : platform::listProcesses("/proc", {.cmdline = true}))
      if (!p.cmdline.empty() && ::getpgid(static_cast<pid_t>(p.pid)) == static_cast<pid_t>(pid)) ++n;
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
