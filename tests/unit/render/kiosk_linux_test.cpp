#include <gtest/gtest.h>

#include <algorithm>

#include "render/kiosk_linux.hpp"
#include "render_test_support.hpp"

namespace ostrel {
namespace {

using testing::Dummy;
using testing::TempDir;

bool contains(const std::vector<long>& v, long x) { return std::find(v.begin(), v.end(), x) != v.end(); }

TEST(LinuxKioskMatch, NameAndExactProfileArgument) {
  const std::string profile = "/var/cache/ostrel/chromium";
  const auto names = linuxBrowserNames("/usr/bin/chromium");
  struct Case {
    const char* what;
    ProcInfo p;
    bool want;
  };
  const Case cases[] = {
      {"chromium by exe", {1, "chromium", "/usr/lib/chromium/chromium", {"/usr/lib/chromium/chromium", "--user-data-dir=" + profile}}, true},
      {"chrome by argv0", {1, "python3", "/usr/bin/python3", {"/opt/google/chrome/chrome", "--user-data-dir=" + profile}}, true},
      {"script wrapper by comm", {1, "chromium", "/usr/bin/bash", {"/bin/bash", "/usr/bin/chromium", "--kiosk", "--user-data-dir=" + profile}}, true},
      {"long name cut in comm", {1, "google-chrome-s", "/usr/bin/bash", {"/bin/bash", "x", "--user-data-dir=" + profile}}, true},
      {"exe replaced by update", {1, "", "/usr/lib/chromium/chromium (deleted)", {"x", "--user-data-dir=" + profile}}, true},
      {"another profile", {1, "chromium", "/usr/lib/chromium/chromium", {"chromium", "--user-data-dir=/home/u/.config/chromium"}}, false},
      {"profile that only starts the same", {1, "chromium", "/usr/lib/chromium/chromium", {"chromium", "--user-data-dir=" + profile + "2"}}, false},
      {"profile inside another argument", {1, "chromium", "/usr/lib/chromium/chromium", {"chromium", "--app=file://x--user-data-dir=" + profile}}, false},
      {"no profile at all", {1, "chromium", "/usr/lib/chromium/chromium", {"chromium", "--kiosk"}}, false},
      {"not a browser", {1, "sleep", "/usr/bin/sleep", {"sleep", "--user-data-dir=" + profile}}, false},
      {"profile only as argv0", {1, "chromium", "/usr/lib/chromium/chromium", {"--user-data-dir=" + profile}}, false},
      {"zombie without command line", {1, "chromium", "", {}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isKioskProcess(c.p, profile, names), c.want) << c.what;
  // An empty profile folder matches nothing.
  EXPECT_FALSE(isKioskProcess(cases[0].p, "", names));
}

TEST(LinuxKioskMatch, ConfiguredExecutableNameJoinsTheNames) {
  auto names = linuxBrowserNames("/opt/Kiosk/Brave-Browser");
  EXPECT_NE(std::find(names.begin(), names.end(), "brave-browser"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "chromium"), names.end());
  auto plain = linuxBrowserNames("chromium");
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "chromium"), 1);
  EXPECT_EQ(plain.size(), linuxBrowserNames("").size());
}

TEST(LinuxKioskArgs, ScreenSizeParsing) {
  struct Case {
    const char* text;
    std::optional<std::pair<int, int>> want;
  };
  const Case cases[] = {
      {"1920x1080", std::pair{1920, 1080}},
      {"screen #0:\n  dimensions:    1280x720 pixels (338x190 millimeters)\n", std::pair{1280, 720}},
      {"", std::nullopt},
      {"x1080", std::nullopt},
      {"1920x", std::nullopt},
      {"0x0", std::nullopt},
      {"big", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseScreenSize(c.text), c.want) << c.text;
}

TEST(LinuxKioskArgs, AdditionsAfterTheFixedSwitches) {
  EXPECT_EQ(linuxExtraArgs(true, std::pair{1920, 1080}),
            (std::vector<std::string>{"--no-sandbox", "--window-position=0,0", "--window-size=1920,1080",
                                      "--disable-background-networking", "--disable-component-update",
                                      "--disable-sync"}));
  EXPECT_EQ(linuxExtraArgs(false, std::nullopt),
            (std::vector<std::string>{"--disable-background-networking", "--disable-component-update",
                                      "--disable-sync"}));
}

TEST(LinuxKioskProc, ScannerFindsOnlyThisProfile) {
  TempDir dir;
  const std::string profile = dir.str() + "/chromium";
  Dummy ours("/usr/lib/chromium/chromium", {"--kiosk", "--user-data-dir=" + profile});
  Dummy similar("/usr/lib/chromium/chromium", {"--user-data-dir=" + profile + "-other"});
  Dummy notBrowser("/usr/bin/sleepy", {"--user-data-dir=" + profile});
  ASSERT_GT(ours.pid(), 0);

  auto found = findKioskProcesses(profile, "/usr/bin/chromium");
  EXPECT_TRUE(contains(found, ours.pid()));
  EXPECT_FALSE(contains(found, similar.pid()));
  EXPECT_FALSE(contains(found, notBrowser.pid()));
  EXPECT_TRUE(platformKioskAlive(profile, "chromium"));
  EXPECT_FALSE(platformKioskAlive("", "chromium"));
  EXPECT_FALSE(platformKioskAlive(dir.str() + "/nobody", "chromium"));
}

TEST(LinuxKioskProc, KillStaleStopsOnlyThisProfile) {
  TempDir dir;
  const std::string profile = dir.str() + "/chromium";
  Dummy a("/usr/lib/chromium/chromium", {"--user-data-dir=" + profile});
  Dummy b("/opt/google/chrome/chrome", {"--type=browser", "--user-data-dir=" + profile});
  Dummy usersOwn("/usr/lib/chromium/chromium", {"--user-data-dir=" + dir.str() + "/home-profile"});
  Dummy prefix("/usr/lib/chromium/chromium", {"--user-data-dir=" + profile + "2"});

  LinuxKioskHost host;
  host.grace = std::chrono::milliseconds(500);
  ASSERT_TRUE(host.alive(profile, "chromium"));
  host.killStale(profile, "chromium");
  EXPECT_TRUE(a.awaitEnd());
  EXPECT_TRUE(b.awaitEnd());
  EXPECT_FALSE(host.alive(profile, "chromium"));
  EXPECT_FALSE(usersOwn.ended());
  EXPECT_FALSE(prefix.ended());
  EXPECT_TRUE(testing::processLive(usersOwn.pid()));
  EXPECT_TRUE(testing::processLive(prefix.pid()));
}

TEST(LinuxKioskProc, KillStaleForcesABrowserThatIgnoresTheRequest) {
  TempDir dir;
  const std::string profile = dir.str() + "/chromium";
  // perl with SIGTERM ignored: only the forced stop ends it.
  std::vector<std::string> all = {"/usr/lib/chromium/chromium", "-e", "$SIG{TERM}='IGNORE'; sleep 60", "--",
                                  "--user-data-dir=" + profile};
  std::vector<char*> argv;
  for (auto& s : all) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/usr/bin/perl", nullptr, nullptr, argv.data(), environ), 0);
  ASSERT_TRUE(testing::eventually([&] { return platformKioskAlive(profile, "chromium"); }));
  // Only a browser that already ignores the request tests the forced stop.
  ASSERT_TRUE(testing::eventually([&] { return testing::signalIgnored(pid, SIGTERM); }));

  LinuxKioskHost host;
  host.grace = std::chrono::milliseconds(300);
  auto t0 = std::chrono::steady_clock::now();
  host.killStale(profile, "chromium");
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGKILL);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace ostrel
