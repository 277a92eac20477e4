// The Windows player, run under Wine, against the local management service on
// loopback: its version, its first start, pairing with an installation code,
// playback through the console renderer, the hand-over to a running copy and
// the clean stop on a console control event.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "base/files.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

using namespace ostrel;
using namespace ostrel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const char* const kWine = "/usr/lib/wine/wine64";
const char* const kWineServer = "/usr/lib/wine/wineserver";

class WinePlayer : public ::testing::Test {
protected:
  static fs::path prefix() { return OSTREL_WINE_PREFIX; }
  // C:\ProgramData\OstrelPlayer inside the prefix.
  static fs::path dataFolder() { return prefix() / "drive_c" / "ProgramData" / "OstrelPlayer"; }

  static std::map<std::string, std::string> wineEnv(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = baseEnv({{"WINEPREFIX", prefix().string()},
                                                      {"WINEDEBUG", "-all"},
                                                      // No Mono or Gecko installer prompts in a new prefix.
                                                      {"WINEDLLOVERRIDES", "mscoree,mshtml="}});
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }

  static void SetUpTestSuite() {
    if (!fs::exists(kWine)) return;
    if (fs::exists(prefix() / "system.reg")) return;
    std::cout << "creating the Wine prefix " << prefix() << " (once)" << std::endl;
    TempDir boot("wine-boot");
    ChildProcess p({kWine, "wineboot", "--init"}, wineEnv(), boot.path());
    p.waitExit(300s);
    ChildProcess w({kWineServer, "-w"}, wineEnv(), boot.path());
    w.waitExit(120s);
  }

  static void TearDownTestSuite() {
    if (!fs::exists(kWineServer)) return;
    TempDir d("wine-stop");
    ChildProcess k({kWineServer, "-k"}, wineEnv(), d.path());
    k.waitExit(60s);
  }

  void SetUp() override {
    if (!fs::exists(kWine)) GTEST_SKIP() << "wine64 is not installed";
    ASSERT_TRUE(fs::exists(prefix() / "system.reg")) << "the Wine prefix was not created";
    // Every case starts from a machine that never ran the player.
    std::error_code ec;
    fs::remove_all(dataFolder(), ec);
    port_ = std::to_string(freePort());
  }

  std::unique_ptr<ChildProcess> start(std::vector<std::string> args) {
    args.insert(args.begin(), OSTREL_WINDOWS_EXE);
    args.insert(args.begin(), kWine);
    return std::make_unique<ChildProcess>(args, wineEnv({{"OSTREL_SINGLE_INSTANCE_PORT", port_}}), dir_.path());
  }

  // The player's configuration as the Windows player reads it at its default place.
  void writeConfig(const Json& values) {
    writeText(dataFolder() / "config.json", values.dump(2));
  }
  Config config() { return loadConfig((dataFolder() / "config.json").string()).value_or(Config{}); }

  static void stop(ChildProcess& p) {
    p.signal(SIGINT);
    if (!p.waitExit(60s)) p.signal(SIGKILL);
  }

  TempDir dir_{"wine-e2e"};
  std::string port_;
};

TEST_F(WinePlayer, VersionPrintsAndExits) {
  auto p = start({"--version"});
  auto status = p->waitExit(120s);
  ASSERT_TRUE(status) << "still running: " << p->out();
  EXPECT_EQ(*status, 0) << p->out() << p->err();
  EXPECT_NE(p->out().find(std::string("Ostrel Player v") + OSTREL_VERSION), std::string::npos) << p->out();
  // --version runs nothing else: no data folder appears.
  EXPECT_FALSE(fs::exists(dataFolder() / "config.json"));
}

TEST_F(WinePlayer, FirstStartWritesACompleteConfigUnderProgramDataAndStopsOnCtrlC) {
  auto p = start({});
  const fs::path cfg = dataFolder() / "config.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(cfg); }, 120s)) << p->out() << p->err();
  ASSERT_TRUE(p->waitForOutput("Device ID: ", 60s)) << p->out();
  auto text = readFile(cfg);
  ASSERT_TRUE(text);
  auto j = parseFirstJson(*text);
  ASSERT_TRUE(j && j->is_object()) << *text;
  for (const ConfigKey& k : configKeys()) {
    if (k.omitWhenEmpty) continue;
    EXPECT_TRUE(j->contains(k.name)) << "missing " << k.name << " in\n" << *text;
  }
  EXPECT_FALSE((*j)["deviceId"].get<std::string>().empty());
  // The cache goes under the data folder too.
  EXPECT_NE((*j)["cacheDir"].get<std::string>().find("C:\\ProgramData\\OstrelPlayer"), std::string::npos) << *text;
  EXPECT_FALSE(fs::exists(dataFolder() / "config.json.tmp"));

  // Ctrl+C: Wine turns SIGINT into a console control event.
  p->signal(SIGINT);
  auto status = p->waitExit(60s);
  ASSERT_TRUE(status) << "no clean stop: " << p->out();
  EXPECT_EQ(*status, 0) << p->out();
  EXPECT_NE(p->out().find("shutdown requested\n"), std::string::npos) << p->out();
}

TEST_F(WinePlayer, InstallationCodePairsPlaysAndReportsThenASecondCopyHandsOver) {
  LocalService service(dir_.path(), {"--install-code", "WINE-42", "--content",
                                     std::string(OSTREL_SOURCE_DIR) + "/tools/service/content"});
  ASSERT_TRUE(service.started()) << service.output();
  writeConfig({{"apiBaseUrl", service.url()},
               {"renderer", "console"},
               {"deviceId", "wine-screen"},
               {"playlistIntervalSeconds", 1}});
  auto p = start({"--install-code", "wine-42"});

  ASSERT_TRUE(eventually([&] { return !config().token.empty(); }, 120s)) << p->out() << p->err();
  EXPECT_EQ(config().installationCode, "");
  // The token never appears in what the player prints.
  EXPECT_EQ(p->out().find(config().token), std::string::npos);

  // The playlist plays through the console renderer, from the Windows cache.
  ASSERT_TRUE(p->waitForOutput("[renderer] displaying ", 120s)) << p->out();
  EXPECT_NE(p->out().find("C:\\ProgramData\\OstrelPlayer\\cache"), std::string::npos) << p->out();
  // ... and the service hears of what was shown.
  ASSERT_TRUE(eventually(
      [&] {
        Json j = service.get("/admin/playback?deviceId=wine-screen");
        return j.is_object() && j["playback"].is_array() && !j["playback"].empty();
      },
      120s))
      << p->out();

  // A second copy finds the first, asks it back to the screen and leaves.
  auto second = start({});
  auto st = second->waitExit(120s);
  ASSERT_TRUE(st) << second->out();
  EXPECT_EQ(*st, 0) << second->out();
  EXPECT_NE(second->out().find("Ostrel Player is already running on this machine"), std::string::npos)
      << second->out();
  // The first runs on, then stops cleanly.
  EXPECT_FALSE(p->waitExit(1ms));
  p->signal(SIGINT);
  auto status = p->waitExit(60s);
  ASSERT_TRUE(status) << p->out();
  EXPECT_EQ(*status, 0) << p->out();
  EXPECT_NE(p->out().find("shutdown requested\n"), std::string::npos) << p->out();
}

}  // namespace
