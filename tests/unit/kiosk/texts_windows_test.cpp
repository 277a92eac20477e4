// The Windows lockdown's texts, pinned byte for byte on every system: what
// reg.exe is told to set and remove, which windows count as taskbars, and
// which session changes bring the kiosk back.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kiosk/texts_windows.hpp"

using namespace ostrel::kiosk;
using Args = std::vector<std::string>;

namespace {

const std::string kExplorer = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
const std::string kSystem = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
const std::string kGroupExplorer = "HKCU\\Software\\Policies\\Microsoft\\Windows\\Explorer";

// The policies as the lockdown must write them, in order.
const std::vector<std::pair<std::string, std::string>> kExpected = {
    {kExplorer, "NoWinKeys"},
    {kExplorer, "NoRun"},
    {kExplorer, "NoControlPanel"},
    {kExplorer, "NoTrayContextMenu"},
    {kExplorer, "NoViewContextMenu"},
    {kSystem, "DisableTaskMgr"},
    {kSystem, "DisableLockWorkstation"},
    {kGroupExplorer, "DisableNotificationCenter"},
};

}  // namespace

TEST(KioskWindowsTexts, SettingThePoliciesWritesEightDwordsInOrder) {
  const std::string reg = "C:\\Windows\\System32\\reg.exe";
  const std::vector<Args> want = {
      {reg, "add", kExplorer, "/v", "NoWinKeys", "/t", "REG_DWORD", "/d", "1", "/f"},
      {reg, "add", kExplorer, "/v", "NoRun", "/t", "REG_DWORD", "/d", "1", "/f"},
      {reg, "add", kExplorer, "/v", "NoControlPanel", "/t", "REG_DWORD", "/d", "1", "/f"},
      {reg, "add", kExplorer, "/v", "NoTrayContextMenu", "/t", "REG_DWORD", "/d", "1", "/f"},
      {reg, "add", kExplorer, "/v", "NoViewContextMenu", "/t", "REG_DWORD", "/d", "1", "/f"},
      {reg, "add", kSystem, "/v", "DisableTaskMgr", "/t", "REG_DWORD", "/d", "1", "/f"},
      {reg, "add", kSystem, "/v", "DisableLockWorkstation", "/t", "REG_DWORD", "/d", "1", "/f"},
      {reg, "add", kGroupExplorer, "/v", "DisableNotificationCenter", "/t", "REG_DWORD", "/d", "1", "/f"},
  };
  EXPECT_EQ(policyCommands("", true), want);
}

TEST(KioskWindowsTexts, RemovingThePoliciesDeletesTheSameEightValuesInOrder) {
  const std::string reg = "D:\\WINNT\\System32\\reg.exe";
  const std::vector<Args> want = {
      {reg, "delete", kExplorer, "/v", "NoWinKeys", "/f"},
      {reg, "delete", kExplorer, "/v", "NoRun", "/f"},
      {reg, "delete", kExplorer, "/v", "NoControlPanel", "/f"},
      {reg, "delete", kExplorer, "/v", "NoTrayContextMenu", "/f"},
      {reg, "delete", kExplorer, "/v", "NoViewContextMenu", "/f"},
      {reg, "delete", kSystem, "/v", "DisableTaskMgr", "/f"},
      {reg, "delete", kSystem, "/v", "DisableLockWorkstation", "/f"},
      {reg, "delete", kGroupExplorer, "/v", "DisableNotificationCenter", "/f"},
  };
  EXPECT_EQ(policyCommands("D:\\WINNT", false), want);
}

TEST(KioskWindowsTexts, TheTableAndTheSingleCommandsAgree) {
  ASSERT_EQ(kioskPolicies.size(), kExpected.size());
  for (size_t i = 0; i < kExpected.size(); ++i) {
    SCOPED_TRACE(kExpected[i].second);
    EXPECT_EQ(kioskPolicies[i].key, kExpected[i].first);
    EXPECT_EQ(kioskPolicies[i].name, kExpected[i].second);
  }
  const KioskPolicy& last = kioskPolicies.back();
  EXPECT_EQ(policySetArgs("E:\\Win", last), (Args{"E:\\Win\\System32\\reg.exe", "add", kGroupExplorer, "/v",
                                                  "DisableNotificationCenter", "/t", "REG_DWORD", "/d", "1", "/f"}));
  EXPECT_EQ(policyRemoveArgs("E:\\Win", last),
            (Args{"E:\\Win\\System32\\reg.exe", "delete", kGroupExplorer, "/v", "DisableNotificationCenter", "/f"}));
}

TEST(KioskWindowsTexts, RegExeComesFromTheWindowsFolderNeverThePath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "C:\\Windows\\System32\\reg.exe"},  // SystemRoot unset or empty
      {"C:\\Windows", "C:\\Windows\\System32\\reg.exe"},
      {"D:\\WINNT\\", "D:\\WINNT\\System32\\reg.exe"},  // no doubled separator
      {"C:\\Program Files\\Win", "C:\\Program Files\\Win\\System32\\reg.exe"},  // one argument, spaces and all
  };
  for (const auto& [root, want] : cases) {
    SCOPED_TRACE(root);
    EXPECT_EQ(regExePath(root), want);
    for (bool enabled : {true, false}) {
      for (const Args& args : policyCommands(root, enabled)) EXPECT_EQ(args.front(), want);
    }
  }
}

TEST(KioskWindowsTexts, TaskbarsAndMessages) {
  ASSERT_EQ(kTaskbarClasses.size(), 2u);
  EXPECT_EQ(kTaskbarClasses[0], "Shell_TrayWnd");
  EXPECT_EQ(kTaskbarClasses[1], "Shell_SecondaryTrayWnd");
  for (size_t i = 0; i < kTaskbarClasses.size(); ++i) {
    EXPECT_EQ(std::wstring(kTaskbarClassesW[i]),
              std::wstring(kTaskbarClasses[i].begin(), kTaskbarClasses[i].end()));
  }
  EXPECT_EQ(kShowWindowShow, 5);
  EXPECT_EQ(kShowWindowHide, 0);
  EXPECT_EQ(kWmHotkey, 786u);
  EXPECT_EQ(kWmWtsSessionChange, 689u);
  EXPECT_EQ(kSessionMonitorClass, "OstrelSessionMonitor");
  EXPECT_EQ(std::wstring(kSessionMonitorClassW), L"OstrelSessionMonitor");
  EXPECT_EQ(kWindowsShellActiveMessage,
            "windows kiosk shell control active (taskbar suppressed; Ctrl+Shift+Q opens maintenance mode)");
}

TEST(KioskWindowsTexts, OnlyAnUnlockOrALogonResumes) {
  // The session-change codes Windows sends, 1 to 11.
  const std::vector<std::pair<std::uintptr_t, bool>> cases = {
      {1, false},   // console connect
      {2, false},   // console disconnect
      {3, false},   // remote connect
      {4, false},   // remote disconnect
      {5, true},    // logon
      {6, false},   // logoff
      {7, false},   // lock
      {8, true},    // unlock
      {9, false},   // remote control
      {10, false},  // create
      {11, false},  // terminate
      {0, false},
      {0x108, false},  // 8 in a higher byte is not 8
  };
  for (const auto& [change, resumes] : cases) {
    SCOPED_TRACE(change);
    EXPECT_EQ(sessionChangeResumes(change), resumes);
  }
  EXPECT_EQ(kWtsSessionUnlock, 8u);
  EXPECT_EQ(kWtsSessionLogon, 5u);
  EXPECT_EQ(kWtsSessionLock, 7u);
}
