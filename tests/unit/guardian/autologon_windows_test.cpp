// The Windows host of the autologon heal against a recording runner: every
// command line it would run as SYSTEM, and how it reads the answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/files.hpp"
#include "guardian/autologon.hpp"
#include "guardian/texts_windows.hpp"
#include "support/fake_runner.hpp"
#include "support/process.hpp"

using namespace ostrel;
using namespace ostrel::guardian;
using ostrel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

// Answers by the command line's last argument (the value name, the script);
// anything unscripted fails like a missing registry value.
struct Recorder : ostrel::testing::FakeRunner {
  Recorder() : FakeRunner(KeyBy::LastArgument) {
    otherwise = fail("exit status 1: ERROR: The system was unable to find the specified registry key or value.");
  }
};

const std::string kReg = "C:\\Windows\\System32\\reg.exe";
const std::string kPs = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
const std::string kKey = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";

// A single-quoted PowerShell string.
std::string psq(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string regOutput(const std::string& name, const std::string& type, const std::string& data) {
  return "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\r\n    " + name +
         "    " + type + "    " + data + "\r\n\r\n";
}

class WindowsHostTest : public ::testing::Test {
protected:
  WindowsHostTest() {
    fs::create_directories(paths.guardianWorkDir());
    host = makeWindowsAutologonHost(WindowsHostOptions{
        .systemRoot = "",
        .paths = paths,
        .target = dir.path() / "Program Files" / "O'strel" / "ostrel-player.exe",
        .runner = rec,
        .uptime = [] { return std::chrono::milliseconds(1234); },
    });
  }
  TempDir dir{"winhost"};
  GuardianPaths paths{dir.path() / "OstrelPlayer"};
  Recorder rec;
  std::unique_ptr<AutologonHost> host;
};

}  // namespace

TEST_F(WindowsHostTest, ReadsTheFourWinlogonValues) {
  rec.answers["AutoAdminLogon"] = regOutput("AutoAdminLogon", "REG_SZ", "1 ");
  rec.answers["DefaultUserName"] = regOutput("DefaultUserName", "REG_SZ", "Kiosk");
  const KioskInfo kiosk{"kiosk", "BOX"};
  auto v = host->readAutologon(kiosk);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->autoAdminLogon, "1");
  EXPECT_EQ(v->userName, "Kiosk");
  EXPECT_EQ(v->domainName, "");  // a failed query reads as empty
  EXPECT_FALSE(v->countPresent);
  ASSERT_EQ(rec.calls.size(), 4u);
  EXPECT_EQ(rec.calls[0], (Args{kReg, "query", kKey, "/v", "AutoAdminLogon"}));
  EXPECT_EQ(rec.calls[3], (Args{kReg, "query", kKey, "/v", "AutoLogonCount"}));
  // The values are read from standard output alone: reg's "unable to find"
  // goes to its error stream.
  for (const auto& o : rec.options) EXPECT_FALSE(o.withStderr);
  EXPECT_TRUE(autologonDrifted(*v, kiosk));
  EXPECT_EQ(host->driftReason(*v), "registry drift AutoAdminLogon=\"1\" user=\"Kiosk\" domain=\"\" count=false");

  rec.answers["DefaultDomainName"] = regOutput("DefaultDomainName", "REG_SZ", "box");
  rec.answers["AutoLogonCount"] = regOutput("AutoLogonCount", "REG_DWORD", "0x0");
  v = host->readAutologon(kiosk);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->countPresent);  // a counter of 0 is present all the same
  EXPECT_TRUE(autologonDrifted(*v, kiosk));
  rec.answers.erase("AutoLogonCount");
  EXPECT_FALSE(autologonDrifted(*host->readAutologon(kiosk), kiosk));
}

TEST_F(WindowsHostTest, TheReassertWritesThreeStringsAndDeletesTheCounter) {
  rec.answers["/f"] = std::string();
  ASSERT_TRUE(host->writeAutologon({"kiosk", "BOX"}));
  EXPECT_EQ(rec.calls, (std::vector<Args>{
                           {kReg, "add", kKey, "/v", "AutoAdminLogon", "/t", "REG_SZ", "/d", "1", "/f"},
                           {kReg, "add", kKey, "/v", "DefaultUserName", "/t", "REG_SZ", "/d", "kiosk", "/f"},
                           {kReg, "add", kKey, "/v", "DefaultDomainName", "/t", "REG_SZ", "/d", "BOX", "/f"},
                           {kReg, "delete", kKey, "/v", "AutoLogonCount", "/f"},
                       }));
  // A failed write reports what the tool said on either stream.
  for (const auto& o : rec.options) EXPECT_TRUE(o.withStderr);
  rec.answers.erase("/f");
  auto r = host->writeAutologon({"kiosk", "BOX"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("AutoAdminLogon: exit status 1"), std::string::npos) << r.error().message();
}

TEST_F(WindowsHostTest, TierTwoRunsOnlyWithAStoredPasswordAndTheTool) {
  std::vector<std::string> logged;
  auto log = [&](const std::string& m) { logged.push_back(m); };
  host->tier2({"kiosk", "BOX"}, log);
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_TRUE(logged.empty());

  ASSERT_TRUE(writeFileAtomic(paths.storedPasswordPath(), "protected"));
  const fs::path tool = dir.path() / "Program Files" / "O'strel" / "tools" / "Autologon64.exe";
  host->tier2({"kiosk", "BOX"}, log);
  EXPECT_EQ(logged, (std::vector<std::string>{"Tier 2 requested but Autologon64.exe missing at " + tool.string()}));
  EXPECT_TRUE(rec.calls.empty());

  fs::create_directories(tool.parent_path());
  ASSERT_TRUE(writeFileAtomic(tool, "MZ"));
  logged.clear();
  host->tier2({"o'kiosk", "BOX"}, log);
  const std::string quotedTool = psq(tool);
  const std::string script =
      "$ErrorActionPreference='Stop';$b=[IO.File]::ReadAllBytes(" + psq(paths.storedPasswordPath()) +
      ");Add-Type -AssemblyName System.Security;$p=[Text.Encoding]::UTF8.GetString([Security.Cryptography."
      "ProtectedData]::Unprotect($b,$null,'LocalMachine'));& " +
      quotedTool + " /accepteula 'o''kiosk' 'BOX' $p | Out-Null";
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0], (Args{kPs, "-NoProfile", "-Command", script}));
  EXPECT_EQ(logged, (std::vector<std::string>{"Tier 2 Autologon64 re-assert failed: exit status 1: ERROR: The "
                                              "system was unable to find the specified registry key or value."}));
  rec.answers[script] = std::string();
  logged.clear();
  host->tier2({"o'kiosk", "BOX"}, log);
  EXPECT_EQ(logged, (std::vector<std::string>{"Tier 2 autologon re-assert (LSA secret rewritten) OK"}));
}

TEST_F(WindowsHostTest, TheKioskSessionIsAWholeNameAmongExplorerOwners) {
  const std::string script =
      "$u=(Get-CimInstance Win32_Process -Filter \"Name='explorer.exe'\" | ForEach-Object { (Invoke-CimMethod "
      "-InputObject $_ -MethodName GetOwner).User }) -join ',';if ($u) { $u }";
  EXPECT_EQ(explorerOwnersScript(), script);
  struct Case {
    std::optional<std::string> out;
    bool active;
  } cases[] = {
      {"kiosk\r\n", true},     {"Admin, KIOSK \r\n", false},  // " kiosk" is not a whole name after the comma
      {"admin,KIOSK\r\n", true}, {"kiosk1,admin", false},   {"", false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    if (c.out) rec.answers[script] = *c.out;
    else rec.answers[script] = fail("exit status 1");
    EXPECT_EQ(host->kioskSessionActive("kiosk"), c.active) << c.out.value_or("(failed)");
  }
  EXPECT_EQ(rec.calls.back(), (Args{kPs, "-NoProfile", "-Command", script}));
}

TEST_F(WindowsHostTest, ServicingRebootAndThePlayerTask) {
  const std::string servicing =
      "if (Get-Process -Name TiWorker,TrustedInstaller -ErrorAction SilentlyContinue) { 'yes' }";
  EXPECT_FALSE(host->servicingInProgress());
  rec.answers[servicing] = std::string("yes\r\n");
  EXPECT_TRUE(host->servicingInProgress());
  rec.answers[servicing] = std::string("yes, maybe");
  EXPECT_FALSE(host->servicingInProgress());

  host->reboot();
  EXPECT_EQ(rec.calls.back(), (Args{"C:\\Windows\\System32\\shutdown.exe", "/r", "/t", "15", "/c",
                                    "Ostrel Player: restoring kiosk auto-login"}));
  EXPECT_EQ(host->systemUptime(), std::chrono::milliseconds(1234));

  EXPECT_FALSE(host->playerTaskExists());
  EXPECT_EQ(rec.calls.back(), (Args{"C:\\Windows\\System32\\schtasks.exe", "/query", "/tn", "OstrelPlayer"}));
  rec.answers["OstrelPlayer"] = std::string("TaskName ...");
  EXPECT_TRUE(host->playerTaskExists());
}

TEST_F(WindowsHostTest, TheTaskIsRegisteredAgainForTheKioskUsersLogon) {
  const std::string target = (dir.path() / "Program Files" / "O'strel" / "ostrel-player.exe").string();
  const std::string data = paths.ostrelDataDir().string();
  const std::string script =
      "$ErrorActionPreference='Stop';"
      "$action=New-ScheduledTaskAction -Execute " + psq(target) + " -Argument '--config \"" + data +
      "\\config.json\"' -WorkingDirectory " + psq(data) + ";"
      "$trigger=New-ScheduledTaskTrigger -AtLogOn;"
      "$settings=New-ScheduledTaskSettingsSet -RestartCount 9999 -RestartInterval (New-TimeSpan -Minutes 1) "
      "-ExecutionTimeLimit (New-TimeSpan -Days 3650) -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries "
      "-StartWhenAvailable;"
      "$principal=New-ScheduledTaskPrincipal -UserId 'BOX\\kiosk' -LogonType Interactive -RunLevel Highest;"
      "Unregister-ScheduledTask -TaskName 'OstrelPlayer' -Confirm:$false -ErrorAction SilentlyContinue;"
      "Register-ScheduledTask -TaskName 'OstrelPlayer' -Action $action -Trigger $trigger -Settings $settings "
      "-Principal $principal | Out-Null";
  EXPECT_EQ(reRegisterPlayerTaskScript(target, data, "BOX\\kiosk"), script);
  EXPECT_FALSE(host->reRegisterPlayerTask("BOX\\kiosk"));
  EXPECT_EQ(rec.calls.back(), (Args{kPs, "-NoProfile", "-Command", script}));
  rec.answers[script] = std::string();
  EXPECT_TRUE(host->reRegisterPlayerTask("BOX\\kiosk"));
}
