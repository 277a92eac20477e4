// The Windows installer, run under Wine in a fresh Wine prefix of its own:
// refused options that install nothing; the silent install with every
// option (files, uninstall entry, data folder, kiosk files, configuration
// and the command lines it ran); the installed player pairing with the
// installation code; a re-install that keeps the device's identity; the
// uninstaller with and without /PURGE.
//
// Wine's icacls, schtasks and PowerShell are partial or stubs, so the
// access lists and tasks are checked by their command lines, byte for byte,
// computed here by the same functions the installer's texts come from. What
// the tools made of them is not checked; the exit status they gave is, only
// in that the installer reports a failed one.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "base/json.hpp"
#include "config/config.hpp"
#include "installer_texts.hpp"
#include "support/build_paths.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "update/signature.hpp"

// Generated beside this test by its build.
namespace ostrel::testing::build {
const char* installerSetupExe();
const char* installerWinePrefix();
}  // namespace ostrel::testing::build

using namespace ostrel;
using namespace ostrel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

namespace {

const char* const kWine = "/usr/lib/wine/wine64";
const char* const kWineServer = "/usr/lib/wine/wineserver";
const std::string kInstallDir = "C:\\Program Files\\OstrelPlayer";
const std::string kDataDir = "C:\\ProgramData\\OstrelPlayer";

Lines splitLines(const std::string& text) {
  Lines out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// The lines of a log from the last one starting with `header` on.
Lines lastBlock(const std::string& text, const std::string& header) {
  Lines all = splitLines(text), out;
  for (const auto& l : all) {
    if (l.starts_with(header)) out.clear();
    out.push_back(l);
  }
  return out;
}

Lines withPrefix(const Lines& lines, const std::string& prefix) {
  Lines out;
  for (const auto& l : lines)
    if (l.starts_with(prefix)) out.push_back(l);
  return out;
}

bool contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string describe(const Lines& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The "run: " lines the installer must log for these commands, leaving out
// those whose name starts with `skip` (when not empty).
Lines expectedRuns(const std::vector<installer::Command>& cmds, const std::string& skip = "") {
  Lines out;
  for (const auto& c : cmds)
    if (skip.empty() || !c.name.starts_with(skip)) out.push_back("run: " + installer::windowsCommandLine(c.args));
  return out;
}

class InstallerWine : public ::testing::Test {
protected:
  static fs::path prefix() { return build::installerWinePrefix(); }
  static fs::path driveC() { return prefix() / "drive_c"; }
  // A path of drive C: inside the prefix.
  static fs::path unixPath(const std::string& windowsPath) {
    std::string rest = windowsPath.substr(3);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    return driveC() / rest;
  }

  static std::map<std::string, std::string> wineEnv() {
    return baseEnv({{"WINEPREFIX", prefix().string()},
                    {"WINEDEBUG", "-all"},
                    // No Mono or Gecko installer prompts in a new prefix.
                    {"WINEDLLOVERRIDES", "mscoree,mshtml="}});
  }

  // Runs a Windows program to its end; its exit status, none when it hangs.
  static std::optional<int> runWine(std::vector<std::string> args, std::string* output = nullptr) {
    args.insert(args.begin(), kWine);
    TempDir work("installer-run");
    ChildProcess p(args, wineEnv(), work.path());
    auto status = p.waitExit(300s);
    if (output) *output = p.out() + p.err();
    return status;
  }

  // Waits until every process of the prefix has ended and the Wine server
  // with them, which writes the registry out to system.reg. The uninstaller
  // works on in a copy of itself after the program started has ended.
  static bool waitWineIdle() {
    TempDir work("installer-idle");
    ChildProcess w({kWineServer, "-w"}, wineEnv(), work.path());
    if (!w.waitExit(300s)) return false;
    // "wineserver -w" can return while the server is still on its way out;
    // a program started then would be killed with it.
    return eventually([] { return processesOfWinePrefix(prefix()).empty(); }, 60s);
  }

  static void SetUpTestSuite() {
    if (!fs::exists(kWine) || !fs::exists(build::installerSetupExe())) return;
    // A fresh machine: no earlier install, task, registry entry or file.
    std::error_code ec;
    fs::remove_all(prefix(), ec);
    std::cout << "creating the Wine prefix " << prefix() << std::endl;
    TempDir boot("installer-boot");
    ChildProcess p({kWine, "wineboot", "--init"}, wineEnv(), boot.path());
    p.waitExit(300s);
    waitWineIdle();
    // The machine as the installer sees it.
    std::string out;
    runWine({"cmd.exe", "/c", "echo", "%SystemRoot%;%COMPUTERNAME%;%TEMP%"}, &out);
    const Lines lines = splitLines(out);
    for (const auto& l : lines) {
      const size_t a = l.find(';'), b = l.rfind(';');
      if (a == std::string::npos || a == b) continue;
      systemRoot_ = l.substr(0, a);
      computerName_ = l.substr(a + 1, b - a - 1);
      temp_ = l.substr(b + 1);
    }
  }

  static void TearDownTestSuite() {
    if (!fs::exists(kWineServer) || !fs::exists(prefix())) return;
    TempDir d("installer-stop");
    ChildProcess k({kWineServer, "-k"}, wineEnv(), d.path());
    k.waitExit(60s);
    // Nothing of this prefix outlives the program.
    eventually([] { return processesOfWinePrefix(prefix()).empty(); }, 60s);
  }

  void SetUp() override {
    if (!fs::exists(kWine)) GTEST_SKIP() << "wine64 is not installed";
    ASSERT_TRUE(fs::exists(build::installerSetupExe())) << "no installer at " << build::installerSetupExe();
    ASSERT_TRUE(fs::exists(prefix() / "system.reg")) << "the Wine prefix was not created";
    ASSERT_FALSE(systemRoot_.empty() || computerName_.empty() || temp_.empty())
        << "SystemRoot, COMPUTERNAME or TEMP unknown";
    std::error_code ec;
    fs::remove(unixPath(temp_) / "ostrel-player-setup.log", ec);
    fs::remove(unixPath(temp_) / "ostrel-player-uninstall.log", ec);
  }

  // The installer copied into the prefix, run with these options.
  static std::optional<int> install(std::vector<std::string> options) {
    const fs::path setup = driveC() / "ostrel-player-setup.exe";
    if (!fs::exists(setup)) fs::copy_file(build::installerSetupExe(), setup);
    options.insert(options.begin(), "C:\\ostrel-player-setup.exe");
    return runWine(options);
  }

  // The uninstall entry in the machine's registry, "" when there is none
  // (read once the Wine server has written the registry out).
  static std::string uninstallEntry() {
    const std::string reg = readAll(prefix() / "system.reg");
    const size_t at = reg.find("\n[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\OstrelPlayer]");
    if (at == std::string::npos) return {};
    return reg.substr(at + 1, reg.find("\n\n", at + 1) - at - 1);
  }

  static std::string readFileText(const std::string& windowsPath) { return readAll(unixPath(windowsPath)); }

  // The first line of each install's and uninstall's part of its log.
  static std::string installHeader() { return "install " + version() + " into "; }
  static std::string uninstallHeader() { return "uninstall " + version() + " from "; }
  static std::string version() { return extractEmbeddedVersion(readAll(OSTREL_WINDOWS_EXE)); }

  static inline std::string systemRoot_, computerName_, temp_;
  TempDir dir_{"installer-e2e"};
};

// A bad or missing option ends the silent install at once, with exit status
// 2 and the reason in the setup log, and nothing installed.
TEST_F(InstallerWine, BadOptionsAreRefusedAndNothingIsInstalled) {
  struct Case {
    std::vector<std::string> options;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{"/S", "/SERVER=http://127.0.0.1:9", "/KIOSKSHELL"}, "/KIOSKUSER=<name> is required"},
      {{"/S", "/SERVER=ftp://127.0.0.1/", "/KIOSKUSER=kiosk"}, "/SERVER= must start with http:// or https://"},
      {{"/S", "/SERVER=http://a\"b", "/KIOSKUSER=kiosk"}, "/SERVER= must be an http:// or https:// address"},
      {{"/S", "/KIOSKUSER=ki@sk"}, "/KIOSKUSER= is not a Windows account name"},
      {{"/S", "/KIOSKUSER=kiosk", "/KIOSKDOMAIN=my box"}, "/KIOSKDOMAIN= is not a computer or domain name"},
      {{"/S", "/KIOSKUSER=kiosk", "/SERVR=http://x"}, "Unknown option /SERVR=http://x"},
      // A valid domain long enough to push the player's task past what the
      // installer can hold: refused rather than cut.
      {{"/S", "/KIOSKUSER=kiosk", "/KIOSKDOMAIN=" + std::string(250, 'd')}, "The command line PLAYER_TASK would be "},
  };
  for (const auto& c : cases) {
    auto status = install(c.options);
    ASSERT_TRUE(status) << "the installer hangs";
    EXPECT_EQ(*status, 2) << c.reason;
    const Lines log = splitLines(readFileText(temp_ + "\\ostrel-player-setup.log"));
    ASSERT_FALSE(log.empty()) << c.reason;
    EXPECT_TRUE(log.back().starts_with("refused: " + c.reason)) << log.back();
    EXPECT_FALSE(fs::exists(unixPath(kInstallDir))) << c.reason;
    EXPECT_FALSE(fs::exists(unixPath(kDataDir))) << c.reason;
  }
  ASSERT_TRUE(waitWineIdle());
  EXPECT_EQ(uninstallEntry(), "");
}

TEST_F(InstallerWine, SilentInstallPairsTheScreenAndTheUninstallerKeepsItsData) {
  LocalService service(dir_.path(), {"--install-code", "WINE-SETUP-7"});
  ASSERT_TRUE(service.started()) << service.output();
  const std::string account = computerName_ + "\\kiosk";
  const installer::InstallPaths paths{systemRoot_, kInstallDir, kDataDir, account};

  auto status = install({"/S", "/SERVER=" + service.url(), "/CODE=wine-setup-7", "/KIOSKUSER=kiosk", "/KIOSKSHELL"});
  ASSERT_TRUE(status) << "the installer hangs";
  const Lines log = lastBlock(readFileText(kInstallDir + "\\install.log"), installHeader());
  ASSERT_FALSE(log.empty()) << "no install.log";
  EXPECT_EQ(log.front(), installHeader() + kInstallDir + " for the kiosk account " + account);
  // Every command, in order, as the guardian's own functions give it.
  EXPECT_EQ(withPrefix(log, "run: "), expectedRuns(installer::installCommands(paths))) << describe(log);
  // Each run is followed by how it ended; a failed tool makes the exit
  // status 1 but stops nothing.
  const Lines exits = withPrefix(log, "exit: ");
  EXPECT_EQ(exits.size(), withPrefix(log, "run: ").size()) << describe(log);
  const bool toolFailed = std::any_of(exits.begin(), exits.end(), [](const auto& l) { return l != "exit: 0"; });
  EXPECT_EQ(*status, toolFailed ? 1 : 0) << describe(log);
  EXPECT_EQ(log.back(), toolFailed ? "install finished with errors (see above)" : "install complete");
  EXPECT_TRUE(withPrefix(log, "error: ").empty()) << describe(log);

  // The program files.
  EXPECT_EQ(readFileText(kInstallDir + "\\ostrel-player.exe"), readAll(OSTREL_WINDOWS_EXE));
  EXPECT_EQ(readFileText(kInstallDir + "\\vision\\detect.py"), readAll(fs::path(OSTREL_SOURCE_DIR) / "vision/detect.py"));
  EXPECT_TRUE(fs::is_regular_file(unixPath(kInstallDir + "\\uninstall.exe")));
  // The data folder, the kiosk files and the configuration for pairing.
  EXPECT_TRUE(fs::is_directory(unixPath(kDataDir + "\\staging")));
  EXPECT_TRUE(fs::is_directory(unixPath(kDataDir + "\\guardian-work")));
  EXPECT_EQ(folderEntries(unixPath(kDataDir + "\\guardian-work")), Lines{}) << "a kiosk file was left behind";
  EXPECT_EQ(readFileText(kDataDir + "\\guardian-kiosk.json"), "{\"kioskUser\": \"kiosk\"}");
  EXPECT_EQ(readFileText(kDataDir + "\\kiosk-shell.json"), "{}");
  EXPECT_EQ(readFileText(kDataDir + "\\config.json"),
            "{\"apiBaseUrl\": \"" + service.url() + "\", \"installationCode\": \"WINE-SETUP-7\"}");
  // Nothing else: the configuration's temporary file became config.json.
  EXPECT_EQ(folderEntries(unixPath(kDataDir)),
            (Lines{"config.json", "guardian-kiosk.json", "guardian-work", "kiosk-shell.json", "staging"}));

  // The uninstall entry.
  ASSERT_TRUE(waitWineIdle());
  const std::string entry = uninstallEntry();
  const Lines entryLines = splitLines(entry);
  for (const std::string& value :
       {std::string("\"DisplayName\"=\"Ostrel Player\""),
        "\"DisplayVersion\"=\"" + version() + "\"",
        std::string("\"Publisher\"=\"Ostrel\""),
        std::string("\"InstallLocation\"=\"C:\\\\Program Files\\\\OstrelPlayer\""),
        std::string("\"UninstallString\"=\"\\\"C:\\\\Program Files\\\\OstrelPlayer\\\\uninstall.exe\\\"\""),
        std::string("\"QuietUninstallString\"=\"\\\"C:\\\\Program Files\\\\OstrelPlayer\\\\uninstall.exe\\\" /S\"")})
    EXPECT_TRUE(contains(entryLines, value)) << value << " not in\n" << entry;

  // The installed player pairs with the installation code the installer
  // wrote, from the configuration in the data folder.
  {
    TempDir work("installer-player");
    ChildProcess player({kWine, kInstallDir + "\\ostrel-player.exe", "--config", kDataDir + "\\config.json"},
                        [&] {
                          auto env = wineEnv();
                          env["OSTREL_SINGLE_INSTANCE_PORT"] = std::to_string(freePort());
                          return env;
                        }(),
                        work.path());
    const std::string cfgPath = unixPath(kDataDir + "\\config.json").string();
    ASSERT_TRUE(eventually([&] { return !loadConfig(cfgPath).value_or(Config{}).token.empty(); }, 180s))
        << player.out() << player.err();
    const Config paired = loadConfig(cfgPath).value_or(Config{});
    EXPECT_EQ(paired.apiBaseUrl, service.url());
    EXPECT_EQ(paired.installationCode, "");
    ASSERT_TRUE(eventually(
        [&] {
          Json j = service.get("/admin/devices/" + paired.deviceId);
          return j.is_object() && jsonString(j, "id") == paired.deviceId &&
                 jsonString(j, "pairedBy") == "installation code";
        },
        60s))
        << service.output();
    // Ctrl+C: Wine turns SIGINT into a console control event.
    player.signal(SIGINT);
    auto st = player.waitExit(120s);
    ASSERT_TRUE(st) << "no clean stop: " << player.out();
    EXPECT_EQ(*st, 0) << player.out();
  }
  const Config paired = loadConfig(unixPath(kDataDir + "\\config.json").string()).value_or(Config{});
  ASSERT_FALSE(paired.token.empty());

  // A re-install keeps the device's configuration (identity and token), and
  // writes the kiosk files from its own options.
  status = install({"/S", "/SERVER=http://127.0.0.1:9", "/CODE=OTHER", "/KIOSKUSER=kiosk"});
  ASSERT_TRUE(status) << "the installer hangs";
  const Lines again = lastBlock(readFileText(kInstallDir + "\\install.log"), installHeader());
  EXPECT_EQ(withPrefix(again, "run: "), expectedRuns(installer::installCommands(paths), "KIOSK_SHELL_"))
      << describe(again);
  EXPECT_TRUE(contains(again, "note: " + kDataDir +
                                  "\\config.json exists and is kept as it is (the device keeps its identity and token): "
                                  "/SERVER and /CODE were not applied"))
      << describe(again);
  EXPECT_TRUE(contains(again, "note: removed kiosk-shell.json (no /KIOSKSHELL): the desktop is no longer locked "
                              "around the player"))
      << describe(again);
  const Config kept = loadConfig(unixPath(kDataDir + "\\config.json").string()).value_or(Config{});
  EXPECT_EQ(kept.token, paired.token);
  EXPECT_EQ(kept.deviceId, paired.deviceId);
  EXPECT_EQ(kept.apiBaseUrl, service.url());
  EXPECT_FALSE(fs::exists(unixPath(kDataDir + "\\kiosk-shell.json")));

  // The uninstaller removes the program and its entry, deletes both tasks
  // and keeps the data folder, where its log goes.
  status = runWine({kInstallDir + "\\uninstall.exe", "/S"});
  ASSERT_TRUE(status) << "the uninstaller hangs";
  ASSERT_TRUE(waitWineIdle());
  EXPECT_FALSE(fs::exists(unixPath(kInstallDir))) << describe(folderEntries(unixPath(kInstallDir)));
  EXPECT_EQ(uninstallEntry(), "");
  const Lines unlog = lastBlock(readFileText(kDataDir + "\\uninstall.log"), uninstallHeader());
  EXPECT_EQ(withPrefix(unlog, "run: "), expectedRuns(installer::uninstallCommands(systemRoot_))) << describe(unlog);
  EXPECT_EQ(unlog.back(), "uninstall complete") << describe(unlog);
  EXPECT_EQ(loadConfig(unixPath(kDataDir + "\\config.json").string()).value_or(Config{}).token, paired.token);
  EXPECT_TRUE(fs::exists(unixPath(kDataDir + "\\guardian-kiosk.json")));
}

// A folder and an account with single quotes and blanks reach the scripts
// quoted for PowerShell and the tools quoted for Windows; /PURGE removes the
// data folder too, and the uninstaller's log goes to %TEMP%.
TEST_F(InstallerWine, QuotesInTheFolderAndAccountAndAPurgingUninstall) {
  const std::string folder = "C:\\Kiosk's\\Ostrel";
  const std::string account = "BOX\\O'Brien Kiosk";
  const installer::InstallPaths paths{systemRoot_, folder, kDataDir, account};
  std::error_code ec;
  fs::remove_all(unixPath(kDataDir), ec);

  auto status = install({"/S", "/KIOSKUSER=O'Brien Kiosk", "/KIOSKDOMAIN=BOX", "/D=" + folder});
  ASSERT_TRUE(status) << "the installer hangs";
  const Lines log = lastBlock(readFileText(folder + "\\install.log"), installHeader());
  ASSERT_FALSE(log.empty()) << "no install.log in " << folder;
  EXPECT_EQ(withPrefix(log, "run: "), expectedRuns(installer::installCommands(paths), "KIOSK_SHELL_"))
      << describe(log);
  EXPECT_EQ(readFileText(kDataDir + "\\guardian-kiosk.json"), "{\"kioskUser\": \"O'Brien Kiosk\", \"domain\": \"BOX\"}");
  EXPECT_FALSE(fs::exists(unixPath(kDataDir + "\\kiosk-shell.json")));
  // Neither address nor code: a configuration with no key, the player's
  // defaults.
  EXPECT_EQ(readFileText(kDataDir + "\\config.json"), "{}");
  EXPECT_TRUE(fs::is_regular_file(unixPath(folder + "\\ostrel-player.exe")));

  status = runWine({folder + "\\uninstall.exe", "/S", "/PURGE"});
  ASSERT_TRUE(status) << "the uninstaller hangs";
  ASSERT_TRUE(waitWineIdle());
  EXPECT_FALSE(fs::exists(unixPath(folder)));
  EXPECT_FALSE(fs::exists(unixPath(kDataDir)));
  EXPECT_EQ(uninstallEntry(), "");
  const Lines unlog = lastBlock(readFileText(temp_ + "\\ostrel-player-uninstall.log"), uninstallHeader());
  EXPECT_EQ(withPrefix(unlog, "run: "), expectedRuns(installer::uninstallCommands(systemRoot_))) << describe(unlog);
  EXPECT_TRUE(contains(unlog, "removed the data folder " + kDataDir)) << describe(unlog);
}

}  // namespace
