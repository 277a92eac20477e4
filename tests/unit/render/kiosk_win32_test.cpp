// The Windows kiosk host for real: the browser started with its switches
// intact and stopped again, and the player's own browser found and stopped by
// its profile folder through PowerShell. test_child stands in for the browser.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/build_paths.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "platform/commands_windows.hpp"
#include "render/kiosk_host.hpp"
#include "render/kiosk_text_windows.hpp"
#include "support/process.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

const std::string kChild = testing::nativePath(OSTREL_TEST_CHILD);

// The browser's arguments: the kiosk switches, then what makes the stand-in
// record them and stay up until it is stopped.
std::vector<std::string> browserArgs(const std::string& profile, const std::string& url, const fs::path& record) {
  std::vector<std::string> args = kioskArgs(profile, url);
  for (const std::string& a : {std::string("record"), record.string(), std::string("sleep")}) args.push_back(a);
  return args;
}

TEST(KioskHostWin32, StartsTheBrowserWithItsSwitchesIntactAndStopsIt) {
  TempDir dir("kiosk-start");
  // Spaces and a quote in the profile folder: one argument all the same.
  const std::string profile = (dir.path() / "Program Data" / "O'Brien \"kiosk\"" / "chromium").string();
  const std::string url = "file:///C:/Program%20Files/page.html?a=1&b=2";
  const fs::path record = dir.path() / "args.txt";
  auto host = systemKioskHost();
  const auto args = browserArgs(profile, url, record);
  auto started = host->start(kChild, args);
  ASSERT_TRUE(started) << started.error().message();
  auto& browser = **started;
  EXPECT_GT(browser.pid(), 0);
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(record) && testing::readAll(record).ends_with("sleep\n"); }));
  auto lines = args;
  lines.push_back("");  // after the last line end
  EXPECT_EQ(split(testing::readAll(record), "\n"), lines);
  EXPECT_TRUE(browser.running());

  browser.terminate(30000ms);
  EXPECT_FALSE(browser.running());
  browser.terminate(30000ms);  // a second stop is harmless
  EXPECT_FALSE(browser.running());
}

TEST(KioskHostWin32, AProgramThatCannotStartIsAnError) {
  TempDir dir("kiosk-missing");
  const std::string missing = (dir.path() / "no-browser.exe").string();
  auto host = systemKioskHost();
  auto r = host->start(missing, kioskArgs((dir.path() / "p").string(), "file:///x.html"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(startsWith(r.error().message(), "fork/exec " + missing + ": error ")) << r.error().message();
}

// True when PowerShell runs scripts here; Wine's powershell.exe is a stub
// that runs none.
bool powershellRuns() {
  auto out = runCmdOutput(win::powershellArgs("Write-Output ('ps' + 'ok')"), 120000ms);
  return out && trimSpace(*out) == "psok";
}

TEST(KioskHostWin32, FindsAndStopsOnlyThisProfilesBrowser) {
  if (!powershellRuns()) {
    if (testing::underWine()) GTEST_SKIP() << "Wine lacks PowerShell: its powershell.exe runs no script";
    FAIL() << "PowerShell runs no script";
  }
  TempDir dir("kiosk-match");
  // A browser of a name the player does not know of by itself: only the
  // configured executable's name makes it one of the player's.
  const fs::path exe = dir.path() / "kiosk-browser.exe";
  fs::copy_file(kChild, exe);
  const std::string profile = (dir.path() / "cache" / "chromium").string();
  auto host = systemKioskHost();
  auto ours = host->start(exe.string(), browserArgs(profile, "file:///a.html", dir.path() / "ours.txt"));
  ASSERT_TRUE(ours) << ours.error().message();
  // Another profile whose name begins like ours.
  auto other = host->start(exe.string(), browserArgs(profile + "-old", "file:///a.html", dir.path() / "other.txt"));
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(dir.path() / "ours.txt") && fs::exists(dir.path() / "other.txt"); }));

  EXPECT_TRUE(host->alive(profile, exe.string()));
  EXPECT_TRUE(platformKioskAlive(profile, exe.string()));
  EXPECT_FALSE(platformKioskAlive("", exe.string())) << "an empty profile matches nothing";
  EXPECT_FALSE(platformKioskAlive(profile, (dir.path() / "other-name.exe").string()))
      << "a name that is neither a known browser nor the configured one";

  host->killStale(profile, exe.string());
  EXPECT_TRUE(testing::eventually([&] { return !(*ours)->running(); }));
  EXPECT_FALSE(host->alive(profile, exe.string()));
  EXPECT_TRUE((*other)->running()) << "the other profile's browser was stopped too";
  (*other)->terminate(30000ms);
  EXPECT_FALSE((*other)->running());
}

}  // namespace
}  // namespace ostrel
