// The Windows player, run under Wine, against the local management service on
// loopback: its version, its first start, pairing with an installation code,
// playback through the console renderer, the hand-over to a running copy,
// the clean stop on a console control event and the swap to a new build.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "support/build_paths.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "support/fake_service.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "update/download.hpp"
#include "update/signature.hpp"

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
    // "wineserver -w" can return while the server is still on its way out;
    // a program that reaches it then is killed with it. So the first case
    // starts only once nothing of the prefix runs any more.
    eventually([] { return prefixProcesses().empty(); }, 60s);
  }

  // Ends every process of the prefix, and its server.
  static void killWine() {
    if (!fs::exists(kWineServer)) return;
    TempDir d("wine-stop");
    ChildProcess k({kWineServer, "-k"}, wineEnv(), d.path());
    k.waitExit(60s);
    // A program caught starting as the server went has no server left to
    // end it, and would stay for good.
    if (!eventually([] { return prefixProcesses().empty(); }, 10s))
      for (const auto& [pid, args] : prefixProcesses()) ::kill(pid, SIGKILL);
  }

  static void TearDownTestSuite() { killWine(); }

  void SetUp() override {
    if (!fs::exists(kWine)) GTEST_SKIP() << "wine64 is not installed";
    ASSERT_TRUE(fs::exists(prefix() / "system.reg")) << "the Wine prefix was not created";
    // Every case starts from a machine that never ran the player.
    std::error_code ec;
    fs::remove_all(dataFolder(), ec);
    port_ = std::to_string(freePort());
  }

  static std::map<int, std::vector<std::string>> prefixProcesses() { return processesOfWinePrefix(prefix()); }
  // Their command lines, one a line, for a failure message.
  static std::string describeProcesses() {
    std::string out;
    for (const auto& [pid, args] : prefixProcesses()) {
      out += std::to_string(pid);
      for (const auto& a : args) out += " " + a;
      out += "\n";
    }
    return out;
  }
  // How many of them run exactly this command line.
  static size_t countRunning(const std::vector<std::string>& commandLine) {
    auto all = prefixProcesses();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](const auto& p) { return p.second == commandLine; }));
  }

  // The player (exe: a Unix path, or a Windows one such as C:\...), with
  // extra variables in its environment.
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args, const std::string& exe = OSTREL_WINDOWS_EXE,
                                      std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), exe);
    args.insert(args.begin(), kWine);
    env["OSTREL_SINGLE_INSTANCE_PORT"] = port_;
    return std::make_unique<ChildProcess>(args, wineEnv(std::move(env)), dir_.path());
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

// The version sentinel's markers, put together at run time: this program
// holds no plain copy of the start marker of its own, so that a search of
// its file finds only the sentinel of its build.
std::string sentinelStart() { return std::string("OSTL") + "VER" + "::"; }
std::string sentinelEnd() { return std::string("::") + "OSTL" + "END"; }

// The same bytes with one digit of the embedded version one higher (the last
// digit that can go up): a newer build of the same length. Empty when the
// file holds no sentinel around `version` or no digit of it can go up.
std::string withNewerEmbeddedVersion(const std::string& exe, const std::string& version, std::string& newer) {
  const size_t at = exe.find(sentinelStart() + version + sentinelEnd());
  if (at == std::string::npos) return {};
  newer = version;
  auto digit = std::find_if(newer.rbegin(), newer.rend(), [](char c) { return c >= '0' && c < '9'; });
  if (digit == newer.rend()) return {};
  ++*digit;
  std::string out = exe;
  out.replace(at + sentinelStart().size(), newer.size(), newer);
  return out;
}

TEST_F(WinePlayer, AnUpdateSwapsTheRunningExecutableAndTheRelaunchedBuildTakesOver) {
  const std::string original = readAll(OSTREL_WINDOWS_EXE);
  const std::string running = extractEmbeddedVersion(original);
  ASSERT_FALSE(running.empty()) << "no version sentinel in " << OSTREL_WINDOWS_EXE;
  std::string newer;
  const std::string build = withNewerEmbeddedVersion(original, running, newer);
  ASSERT_FALSE(build.empty()) << "cannot make a build newer than " << running;
  ASSERT_EQ(extractEmbeddedVersion(build), newer);
  const std::string buildSha = sha256Hex(build);

  FakeService files;
  files.script("/builds/ostrel-player.exe", {{200, build, "application/octet-stream"}});
  LocalService service(dir_.path(), {"--install-code", "WINE-43"});
  ASSERT_TRUE(service.started()) << service.output();
  long status = 0;
  service.send("PUT", "/admin/update-manifest",
               Json{{"updateAvailable", true},
                    {"version", newer},
                    {"latestVersion", newer},
                    {"url", files.url() + "/builds/ostrel-player.exe"},
                    {"sha256", buildSha},
                    // The Windows build of the tests pins no key: any signature text passes.
                    {"signature", ""},
                    {"mandatory", false},
                    {"notes", ""}},
               &status);
  ASSERT_EQ(status, 200);

  // A copy of the player in a folder of its own on drive C:, which it may
  // write, so that it swaps the file in place rather than staging it.
  const fs::path folder = prefix() / "drive_c" / "OstrelUpdateTest";
  const std::string winExe = "C:\\OstrelUpdateTest\\ostrel-player.exe";
  const fs::path exe = folder / "ostrel-player.exe";
  const fs::path oldExe = folder / "ostrel-player.exe.old";
  const fs::path newExe = folder / "ostrel-player.exe.new";
  // The relaunched player is no child of this test: whatever happens, the
  // case ends every process of the prefix (the next case starts a new Wine
  // server) and removes its folder.
  struct EndWine {
    fs::path folder;
    ~EndWine() {
      killWine();
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } endWine{folder};
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  fs::copy_file(OSTREL_WINDOWS_EXE, exe);
  // The code sits in the configuration, not on the command line, which the
  // relaunch repeats.
  writeConfig({{"apiBaseUrl", service.url()},
               {"renderer", "console"},
               {"deviceId", "wine-update"},
               {"installationCode", "WINE-43"}});
  // The Windows build under test pins no key: the development switch lets it
  // take the unsigned build offered here.
  auto p = start({}, winExe, {{"OSTREL_TEST_UPDATE_CHECK_SECONDS", "3"}, {"OSTREL_DEV_UNSIGNED_UPDATES", "1"}});

  ASSERT_TRUE(p->waitForOutput("auto-update: " + newer + " available (current " + running + ")", 180s))
      << p->out() << p->err() << "processes of the prefix:\n" << describeProcesses();
  ASSERT_TRUE(p->waitForOutput("auto-update: new build installed, relaunching", 120s)) << p->out() << p->err();
  auto st = p->waitExit(120s);
  ASSERT_TRUE(st) << "still running after the swap: " << p->out();
  EXPECT_EQ(*st, 0) << p->out() << p->err();
  EXPECT_EQ(sha256Hex(readAll(exe)), buildSha) << "the executable's place does not hold the new build";
  EXPECT_FALSE(fs::exists(newExe));
  EXPECT_EQ(files.seen("/builds/ostrel-player.exe").size(), 1u);

  // The relaunched build, started from the same place, removes the file it
  // replaced as it starts. Wine gives a detached process no standard output
  // (and a session of its own), so it is seen through its work and in /proc,
  // not through what it prints.
  EXPECT_TRUE(eventually([&] { return !fs::exists(oldExe); }, 180s))
      << "the old build was not removed; processes of the prefix:\n" << describeProcesses();
  EXPECT_GT(countRunning({winExe}), 0u) << "no relaunched player runs " << winExe;
  // It holds the single-instance guard: another copy hands over to it.
  auto second = start({});
  auto st2 = second->waitExit(120s);
  ASSERT_TRUE(st2) << second->out();
  EXPECT_EQ(*st2, 0) << second->out();
  EXPECT_NE(second->out().find("Ostrel Player is already running on this machine"), std::string::npos)
      << second->out();

  killWine();
  EXPECT_TRUE(eventually([&] { return countRunning({winExe}) == 0; }, 60s))
      << "the relaunched player outlived the Wine server";
}

}  // namespace
