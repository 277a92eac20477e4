#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/text.hpp"
#include "render/kiosk_linux.hpp"
#include "render/kiosk_text_windows.hpp"
#include "render_test_support.hpp"

namespace ostrel {
namespace {

using testing::Dummy;
using testing::TempDir;
namespace fs = std::filesystem;

bool contains(const std::vector<long>& v, long x) { return std::find(v.begin(), v.end(), x) != v.end(); }

TEST(LinuxKioskMatch, NameAndExactProfileArgument) {
  const std::string profile = "/var/cache/ostrel/chromium";
  const auto names = linuxBrowserNames("/usr/bin/chromium");
  struct Case {
    const char* what;
    platform::ProcessInfo p;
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
    std::optional<ScreenSize> want;
  };
  const Case cases[] = {
      {"1920x1080", ScreenSize{1920, 1080}},
      {"32768x1", ScreenSize{32768, 1}},
      {"", std::nullopt},
      {"x1080", std::nullopt},
      {"1920x", std::nullopt},
      {"1920x1080px", std::nullopt},
      {"0x0", std::nullopt},
      {"-1920x1080", std::nullopt},
      {"40000x1080", std::nullopt},
      {"big", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseScreenSize(c.text), c.want) << c.text;
}

TEST(LinuxKioskArgs, AdditionsAfterTheFixedSwitches) {
  const std::vector<std::string> quiet = {
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-domain-reliability",
      "--disable-default-apps",
      "--disable-component-extensions-with-background-pages",
      "--no-pings",
      "--metrics-recording-only",
      "--disable-breakpad",
      "--disable-features=OptimizationHints,OptimizationHintsFetching,OptimizationGuideModelDownloading,"
      "OptimizationTargetPrediction,NetworkTimeServiceQuerying,Translate,MediaRouter,DialMediaRouteProvider,"
      "AutofillServerCommunication,CertificateTransparencyComponentUpdater,InterestFeedContentSuggestions"};
  // One pixel wider than the screen: Chromium shrinks a window of exactly
  // the screen's size by a pixel each way.
  std::vector<std::string> sized = {"--no-sandbox", "--window-position=0,0", "--window-size=1921,1080"};
  sized.insert(sized.end(), quiet.begin(), quiet.end());
  EXPECT_EQ(linuxExtraArgs(true, ScreenSize{1920, 1080}), sized);
  EXPECT_EQ(linuxExtraArgs(false, std::nullopt), quiet);
}

TEST(LinuxKioskArgs, OneDisableFeaturesSwitchHoldsTheFixedAndTheLinuxNames) {
  // Chromium honours only the last --disable-features: the Linux names join
  // the fixed switch in its place, and the fixed names stay first.
  const auto fixed = kioskArgs("/var/cache/ostrel/chromium", "file:///var/cache/ostrel/playlist.html");
  const auto all = withExtraArgs(fixed, linuxExtraArgs(false, ScreenSize{1280, 720}));
  std::vector<std::string> features;
  for (const auto& a : all)
    if (a.starts_with("--disable-features=")) features.push_back(a);
  ASSERT_EQ(features.size(), 1u);
  EXPECT_EQ(features[0],
            "--disable-features=BackForwardCache,TranslateUI,GlobalMediaControls,MediaRouter,"
            "OptimizationHints,OptimizationHintsFetching,OptimizationGuideModelDownloading,"
            "OptimizationTargetPrediction,NetworkTimeServiceQuerying,Translate,DialMediaRouteProvider,"
            "AutofillServerCommunication,CertificateTransparencyComponentUpdater,InterestFeedContentSuggestions");
  EXPECT_EQ(all.at(17), features[0]);
  // Every other switch is where it was, the Linux ones after the fixed ones.
  ASSERT_EQ(all.size(), fixed.size() + linuxExtraArgs(false, ScreenSize{1280, 720}).size() - 1);
  for (size_t i = 0; i < fixed.size(); ++i) {
    if (i == 17) continue;
    EXPECT_EQ(all[i], fixed[i]) << i;
  }
  EXPECT_EQ(all.at(20), "--window-position=0,0");
  EXPECT_EQ(all.back(), "--disable-breakpad");
}

// DISPLAY and OSTREL_SCREEN_SIZE as the test sets them, restored afterwards.
class ScreenSizeTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* name : {"DISPLAY", "OSTREL_SCREEN_SIZE"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  static void setDisplay(const std::string& d) { ::setenv("DISPLAY", d.c_str(), 1); }

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Far longer than any test may take: a query that returns at all did not
// wait for its limit.
constexpr std::chrono::milliseconds kNoLimit = std::chrono::hours(1);

// A display number that no X server has taken.
int freeDisplayNumber() {
  for (int n = 200 + static_cast<int>(::getpid() % 500);; ++n) {
    if (!fs::exists("/tmp/.X" + std::to_string(n) + "-lock") && !fs::exists("/tmp/.X11-unix/X" + std::to_string(n)))
      return n;
  }
}

TEST_F(ScreenSizeTest, AskedOfTheXServerItsOwnScreen) {
  testing::PrivateXServer x({"1280x720x24", "800x600x24"});
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  setDisplay(x.display());
  EXPECT_EQ(detectScreenSize(kNoLimit), (ScreenSize{1280, 720}));
  // The screen that DISPLAY names, not always the first.
  setDisplay(x.display() + ".1");
  EXPECT_EQ(detectScreenSize(kNoLimit), (ScreenSize{800, 600}));
  setDisplay(x.display() + ".7");
  EXPECT_EQ(detectScreenSize(kNoLimit), std::nullopt);

  // The override wins over the server; one that holds no size does not.
  ::setenv("OSTREL_SCREEN_SIZE", " 1024x768\n", 1);
  EXPECT_EQ(detectScreenSize(kNoLimit), (ScreenSize{1024, 768}));
  ::setenv("OSTREL_SCREEN_SIZE", "full", 1);
  setDisplay(x.display());
  EXPECT_EQ(detectScreenSize(kNoLimit), (ScreenSize{1280, 720}));
  EXPECT_EQ(LinuxKioskHost().screenSize(), (ScreenSize{1280, 720}));
}

TEST_F(ScreenSizeTest, NoServerYetGivesNoSizeAtOnce) {
  // No DISPLAY at all, then a display whose server has not started: both
  // return without waiting out the limit.
  EXPECT_EQ(detectScreenSize(kNoLimit), std::nullopt);
  setDisplay(":" + std::to_string(freeDisplayNumber()));
  EXPECT_EQ(detectScreenSize(kNoLimit), std::nullopt);
  EXPECT_EQ(LinuxKioskHost().screenSize(), std::nullopt);
  // The override needs no server.
  ::setenv("OSTREL_SCREEN_SIZE", "1366x768", 1);
  EXPECT_EQ(LinuxKioskHost().screenSize(), (ScreenSize{1366, 768}));
}

// A TCP listener where an X server would be, which takes a connection and
// never answers it: a hung server.
class SilentXServer {
public:
  SilentXServer() {
    for (int n = 100 + static_cast<int>(::getpid() % 300); n < 700 && listener_ < 0; ++n) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(6000 + n));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0) {
        listener_ = fd;
        display_ = "127.0.0.1:" + std::to_string(n);
      } else {
        ::close(fd);
      }
    }
  }
  ~SilentXServer() { hangUp(); }

  const std::string& display() const { return display_; }
  // Waits for a client to connect and send its setup request; true once one has.
  bool awaitClient() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return false;
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client_ < 0) return false;
    pollfd c{client_, POLLIN, 0};
    return ::poll(&c, 1, 30000) == 1;
  }
  // Closes everything: the waiting client sees its connection end.
  void hangUp() {
    for (int* fd : {&client_, &listener_})
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
  }

private:
  int listener_ = -1, client_ = -1;
  std::string display_;
};

TEST_F(ScreenSizeTest, AServerThatNeverAnswersCostsOneLimitAndIsNotAskedAgainMeanwhile) {
  SilentXServer hung;
  ASSERT_FALSE(hung.display().empty()) << "no free port for a silent X server";
  setDisplay(hung.display());
  // The limit leaves the query's tool ample time to start and connect on a
  // busy machine: the server must see the connection below.
  const std::chrono::milliseconds limit(2000);
  ::testing::internal::CaptureStdout();
  const auto first = detectScreenSize(limit);
  const std::string said = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(first, std::nullopt);
  EXPECT_EQ(said, "screen size: the X server at \"" + hung.display() + "\" did not answer within " +
                      formatDuration(limit) + "\n");
  // The query is still waiting on the server, which took its connection.
  ASSERT_TRUE(hung.awaitClient());

  // Further calls do not wait on it, nor start another query, nor say it again.
  ::testing::internal::CaptureStdout();
  const auto again = detectScreenSize(kNoLimit);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(again, std::nullopt);

  // Once the server hangs up, the waiting query ends and the next call asks
  // afresh: here a working server.
  testing::PrivateXServer x({"1280x720x24"});
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  hung.hangUp();
  setDisplay(x.display());
  EXPECT_TRUE(testing::eventually([] { return detectScreenSize(kNoLimit) == ScreenSize{1280, 720}; }));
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
  EXPECT_TRUE(host.killStale(profile, "chromium"));
  EXPECT_TRUE(a.awaitEnd());
  EXPECT_TRUE(b.awaitEnd());
  EXPECT_FALSE(host.alive(profile, "chromium"));
  // A sweep that finds none says so.
  EXPECT_FALSE(host.killStale(profile, "chromium"));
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
