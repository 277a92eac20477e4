// The player process as an operator starts it: options, configuration file,
// identity, single-instance guard and shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "support/build_paths.hpp"
#include "support/kiosk_fixture.hpp"
#include "support/process.hpp"

using namespace ostrel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct PlayerRun {
  TempDir dir{"startup"};
  std::map<std::string, std::string> env;
  int instancePort = freePort();

  PlayerRun() {
    env = baseEnv({{"ProgramData", (dir.path() / "pd").string()},
                   {"XDG_CONFIG_HOME", (dir.path() / "xdg").string()},
                   {"OSTREL_SINGLE_INSTANCE_PORT", std::to_string(instancePort)}});
  }
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    args.insert(args.begin(), OSTREL_PLAYER_BIN);
    auto e = env;
    for (auto& [k, v] : extra) e[k] = v;
    return std::make_unique<ChildProcess>(args, e, dir.path());
  }
  fs::path file(const std::string& name, const std::string& text) {
    fs::path p = dir.path() / name;
    std::ofstream(p) << text;
    return p;
  }
};

}  // namespace

TEST(Startup, VersionWinsAndOptionErrors) {
  PlayerRun run;
  for (auto args : std::vector<std::vector<std::string>>{{"--version"}, {"-version", "--guardian"},
                                                         {"--guardian", "--version"}}) {
    auto p = run.start(args);
    EXPECT_EQ(p->waitExit(10s), 0);
    EXPECT_EQ(p->out(), std::string("Ostrel Player v") + OSTREL_VERSION + "\n");
  }
  // The version is only answered on a valid command line.
  auto versionAndBad = run.start({"--version", "--no-such-option"});
  EXPECT_EQ(versionAndBad->waitExit(10s), 2);
  EXPECT_EQ(versionAndBad->out(), "");
  EXPECT_NE(versionAndBad->err().find("flag provided but not defined: -no-such-option"), std::string::npos);
  auto bad = run.start({"--no-such-option"});
  EXPECT_EQ(bad->waitExit(10s), 2);
  EXPECT_NE(bad->err().find("flag provided but not defined: -no-such-option"), std::string::npos);
  EXPECT_NE(bad->err().find("Path to config file"), std::string::npos);
  auto help = run.start({"-h"});
  EXPECT_EQ(help->waitExit(10s), 0);
  EXPECT_NE(help->err().find("-install-code string"), std::string::npos);
  auto guardian = run.start({"--guardian"});
  EXPECT_EQ(guardian->waitExit(10s), 0);
  EXPECT_FALSE(fs::exists(run.dir.path() / "pd" / "OstrelPlayer" / "config.json"));
}

TEST(Startup, CompletesAPartialConfigAndStopsOnTerminate) {
  PlayerRun run;
  fs::path cfg = run.file("partial.json",
                          R"({"apiBaseUrl":"http://127.0.0.1:9","heartbeatIntervalSeconds":0,"renderer":"console",
                              "playlistIntervalSeconds":-3})");
  auto p = run.start({}, {{"OSTREL_PLAYER_CONFIG", cfg.string()}});
  ASSERT_TRUE(p->waitForOutput("Device ID: ", 10s)) << p->out();
  EXPECT_EQ(p->out().rfind(std::string("Ostrel Player v") + OSTREL_VERSION + "\nDevice ID: ", 0), 0u) << p->out();

  std::string text = readAll(cfg);
  EXPECT_EQ(text.substr(0, 18), "{\n  \"apiBaseUrl\": ");
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\"heartbeatIntervalSeconds\": 30,"), std::string::npos);
  EXPECT_NE(text.find("\"playlistIntervalSeconds\": 20,"), std::string::npos);
  EXPECT_NE(text.find("\"cacheDir\": \"" + (run.dir.path() / "pd" / "OstrelPlayer" / "cache").string() + "\""),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("installationCode"), std::string::npos);
  EXPECT_EQ(text.find("lastAppliedVersion"), std::string::npos);
  EXPECT_LT(text.find("\"deviceId\""), text.find("\"token\""));
  struct stat st {};
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The cache folders exist once the run has prepared them.
  EXPECT_TRUE(eventually([&] { return fs::is_directory(run.dir.path() / "pd/OstrelPlayer/cache/layouts"); }, 10s));

  p->signal(SIGTERM);
  EXPECT_EQ(p->waitExit(15s), 0);
  EXPECT_NE(p->out().find("shutdown requested\n"), std::string::npos) << p->out();
}

TEST(Startup, MalformedConfigExitsWithConfigError) {
  PlayerRun run;
  fs::path cfg = run.file("bad.json", "{\"token\": ");
  auto p = run.start({"--config", cfg.string()});
  EXPECT_EQ(p->waitExit(10s), 1);
  EXPECT_EQ(p->out().rfind("config error: ", 0), 0u) << p->out();
}

TEST(Startup, InstallationCodeIsStoredUpperCaseAndClearsPendingPairing) {
  PlayerRun run;
  fs::path cfg = run.file("c.json", R"({"apiBaseUrl":"http://127.0.0.1:9","renderer":"console",
      "pairingCode":"OLD123","pairingSecret":"s","pairingExpiresAt":"2030-01-01T00:00:00Z"})");
  // An option of only blanks falls back to the environment.
  auto p = run.start({"--config", cfg.string(), "--install-code", "   "},
                     {{"ZARNITH_INSTALL_CODE", " ab-12c "}});
  ASSERT_TRUE(p->waitForOutput("Device ID: ", 10s));
  std::string text = readAll(cfg);
  EXPECT_NE(text.find("\"installationCode\": \"AB-12C\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"pairingCode\": \"\""), std::string::npos);
  EXPECT_NE(text.find("\"pairingSecret\": \"\""), std::string::npos);
  p->signal(SIGINT);
  EXPECT_EQ(p->waitExit(15s), 0);
}

TEST(Startup, SecondCopyIsTurnedAwayAndFirstKeepsRunning) {
  PlayerRun run;
  fs::path cfg = run.file("c.json", R"({"apiBaseUrl":"http://127.0.0.1:9","renderer":"console"})");
  auto first = run.start({"--config", cfg.string()});
  ASSERT_TRUE(first->waitForOutput("Device ID: ", 10s));
  auto second = run.start({"--config", cfg.string()});
  EXPECT_EQ(second->waitExit(10s), 0);
  EXPECT_NE(second->out().find("Ostrel Player is already running on this machine - brought it back to the screen "
                               "instead of starting a second copy\n"),
            std::string::npos)
      << second->out();
  // The first copy answered the second's request and runs on: it still
  // stops as a terminate asks, and cleanly.
  EXPECT_FALSE(first->waitExit(0ms).has_value());
  first->signal(SIGTERM);
  EXPECT_EQ(first->waitExit(15s), 0);
  EXPECT_NE(first->out().find("shutdown requested\n"), std::string::npos) << first->out();
}

TEST(Startup, DeviceIdIsKeptAcrossStarts) {
  PlayerRun run;
  fs::path cfg = run.file("c.json", R"({"apiBaseUrl":"http://127.0.0.1:9","renderer":"console","deviceId":"screen-7"})");
  auto p = run.start({"--config", cfg.string()});
  ASSERT_TRUE(p->waitForOutput("Device ID: screen-7\n", 10s)) << p->out();
  p->signal(SIGTERM);
  EXPECT_EQ(p->waitExit(15s), 0);
}

// The maintenance chords and the session monitor start once the kiosk
// browser is under way rather than ahead of it: the chords are still
// grabbed and still close the kiosk and bring it back.
TEST(Startup, ChordsWorkOnceTheKioskBrowserIsUp) {
  PlayerRun run;
  VirtualDisplay display(run.dir.path(), 640, 480);
  ASSERT_TRUE(display.started());
  // A stand-in browser that stays until it is stopped, with its arguments
  // (the profile among them) on its command line.
  fs::path browser = run.dir.path() / "kiosk-browser";
  writeText(browser, "#!/bin/sh\nsleep 600 &\nwait\n", fs::perms::owner_all);
  const std::string profile = (run.dir.path() / "pd" / "OstrelPlayer" / "cache" / "chromium").string();
  fs::path cfg = run.file("c.json", R"({"apiBaseUrl":"http://127.0.0.1:9","renderer":"chromium","chromiumPath":")" +
                                        browser.string() + R"("})");
  struct Cleanup {
    std::string profile;
    ~Cleanup() { killProfileProcesses(profile); }
  } cleanup{profile};
  auto p = run.start({"--config", cfg.string()}, {{"DISPLAY", display.name()}});
  ASSERT_TRUE(p->waitForOutput("kiosk hotkeys registered (exit=true resume=true)\n", 30s)) << p->out();
  EXPECT_TRUE(p->waitForOutput("kiosk session monitor: ", 30s)) << p->out();
  ASSERT_TRUE(eventually([&] { return !processesWithArgument("--user-data-dir=" + profile).empty(); }, 30s))
      << p->out();

  auto press = [&](const std::string& keys) {
    ChildProcess x({findProgram("xdotool"), "key", keys}, baseEnv({{"DISPLAY", display.name()}}), run.dir.path());
    ASSERT_EQ(x.waitExit(30s), 0) << x.err();
  };
  ASSERT_NO_FATAL_FAILURE(press("ctrl+shift+q"));
  EXPECT_TRUE(p->waitForOutput("exit hotkey: kiosk paused to desktop for 10m0s\n", 30s)) << p->out();
  EXPECT_TRUE(eventually([&] { return processesWithArgument("--user-data-dir=" + profile).empty(); }, 30s))
      << p->out();
  ASSERT_NO_FATAL_FAILURE(press("ctrl+shift+k"));
  EXPECT_TRUE(eventually([&] { return !processesWithArgument("--user-data-dir=" + profile).empty(); }, 30s))
      << p->out();

  p->signal(SIGTERM);
  EXPECT_EQ(p->waitExit(15s), 0);
}
