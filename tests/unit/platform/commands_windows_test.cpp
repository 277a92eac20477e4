#include <gtest/gtest.h>

#include <algorithm>

#include "base/proc.hpp"
#include "platform/commands_windows.hpp"

using namespace ostrel::win;

TEST(WindowsCommands, MachineGuidQueryAndParse) {
  EXPECT_EQ(machineGuidQueryArgs(),
            (std::vector<std::string>{"reg", "query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"}));
  std::string out =
      "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
      "    MachineGuid    REG_SZ    6f1c2a4e-0000-4bd3-9a1e-1234567890ab\r\n\r\n";
  EXPECT_EQ(parseMachineGuid(out), "6f1c2a4e-0000-4bd3-9a1e-1234567890ab");
  EXPECT_EQ(parseMachineGuid("MachineGuid REG_SZ"), "");  // needs more than two fields
  EXPECT_EQ(parseMachineGuid("XMachineGuid REG_SZ v"), "");
}

TEST(WindowsCommands, AutoStartEntries) {
  EXPECT_EQ(runEntryDeleteArgs(), (std::vector<std::string>{"reg", "delete",
                                                            "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                                            "/v", "OstrelPlayer", "/f"}));
  EXPECT_EQ(runEntryAddArgs("C:\\Program Files\\Ostrel\\ostrel-player.exe"),
            (std::vector<std::string>{"reg", "add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v",
                                      "OstrelPlayer", "/t", "REG_SZ", "/d",
                                      "\"C:\\Program Files\\Ostrel\\ostrel-player.exe\"", "/f"}));
  EXPECT_EQ(schtasksQueryArgs("", "OstrelPlayer"),
            (std::vector<std::string>{"C:\\Windows\\System32\\schtasks.exe", "/query", "/tn", "OstrelPlayer"}));
  EXPECT_EQ(schtasksQueryArgs("D:\\Win", "OstrelPlayer")[0], "D:\\Win\\System32\\schtasks.exe");
  EXPECT_EQ(schtasksQueryArgs("D:\\Win\\", "OstrelPlayer")[0], "D:\\Win\\System32\\schtasks.exe");
}

TEST(WindowsCommands, System32ToolsAreNamedByTheirFullPath) {
  struct Case {
    const char* systemRoot;
    const char* tool;
    const char* want;
  };
  const Case cases[] = {
      {"", "reg.exe", "C:\\Windows\\System32\\reg.exe"},  // SystemRoot unset or empty
      {"C:\\Windows", "icacls.exe", "C:\\Windows\\System32\\icacls.exe"},
      {"D:\\WINNT\\", "reg.exe", "D:\\WINNT\\System32\\reg.exe"},  // no doubled separator
      {"D:\\WINNT/", "reg.exe", "D:\\WINNT/System32\\reg.exe"},
      {"C:\\Program Files\\Win", "shutdown.exe", "C:\\Program Files\\Win\\System32\\shutdown.exe"},
      {"E:\\Win", "WindowsPowerShell\\v1.0\\powershell.exe",
       "E:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(system32Tool(c.systemRoot, c.tool), c.want) << c.systemRoot << " " << c.tool;
}

TEST(WindowsCommands, ShortcutScriptDoublesSingleQuotes) {
  std::string lnk = startMenuShortcutPath("C:\\Users\\O'Neil\\AppData\\Roaming");
  EXPECT_EQ(lnk, "C:\\Users\\O'Neil\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Ostrel Player.lnk");
  EXPECT_EQ(startMenuShortcutPath(""), "");
  EXPECT_EQ(startMenuShortcutScript(lnk, "C:\\It's\\ostrel-player.exe", "C:\\It's"),
            "$s = (New-Object -ComObject WScript.Shell).CreateShortcut('C:\\Users\\O''Neil\\AppData\\Roaming\\Microsoft"
            "\\Windows\\Start Menu\\Programs\\Ostrel Player.lnk'); $s.TargetPath = 'C:\\It''s\\ostrel-player.exe'; "
            "$s.WorkingDirectory = 'C:\\It''s'; $s.Description = 'Ostrel Player'; $s.Save()");
  EXPECT_EQ(powershellArgs("x"), (std::vector<std::string>{"powershell", "-NoProfile", "-Command", "x"}));
  EXPECT_EQ(kKeepAwakeFlags, 0x80000003u);
  EXPECT_EQ(kCreateNoWindow, 0x08000000u);
}

TEST(WindowsCommands, BrowserCandidatesInSearchOrder) {
  EXPECT_EQ(browserCandidates("C:\\Program Files", "C:\\Program Files (x86)"),
            (std::vector<std::string>{
                "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
                "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe",
                "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
                "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
            }));
  // Joined as Windows joins: no doubled separator, nothing put before an
  // unset variable's empty value, none after a bare drive.
  auto c = browserCandidates("D:\\Apps\\", "");
  EXPECT_EQ(c[0], "D:\\Apps\\Google\\Chrome\\Application\\chrome.exe");
  EXPECT_EQ(c[1], "Google\\Chrome\\Application\\chrome.exe");
  EXPECT_EQ(c[2], "Microsoft\\Edge\\Application\\msedge.exe");
  EXPECT_EQ(joinWindowsPath("E:", "x.exe"), "E:x.exe");
  EXPECT_EQ(joinWindowsPath("E:/apps/", "x.exe"), "E:/apps/x.exe");
}

TEST(WindowsCommands, ChooseBrowserTakesTheFirstThatExistsElseMsedge) {
  auto c = browserCandidates("C:\\PF", "C:\\PF86");
  std::vector<std::string> asked;
  auto only = [&](std::vector<std::string> present) {
    asked.clear();
    return [&asked, present](const std::string& p) {
      asked.push_back(p);
      return std::find(present.begin(), present.end(), p) != present.end();
    };
  };
  EXPECT_EQ(chooseBrowser(c, only({c[3], c[2]})), c[2]);  // Edge x86 before Edge
  EXPECT_EQ(asked, (std::vector<std::string>{c[0], c[1], c[2]}));
  EXPECT_EQ(chooseBrowser(c, only({c[1], c[0]})), c[0]);
  EXPECT_EQ(chooseBrowser(c, only({})), "msedge");
  EXPECT_EQ(asked, c);  // every candidate looked at before giving up
}

TEST(WindowsCommands, DataFolderUnderProgramData) {
  EXPECT_EQ(dataFolderFor("C:\\ProgramData"), "C:\\ProgramData\\OstrelPlayer");
  EXPECT_EQ(dataFolderFor("D:\\PD"), "D:\\PD\\OstrelPlayer");
  EXPECT_EQ(dataFolderFor(""), "C:\\ProgramData\\OstrelPlayer");
  // Without ProgramData, the system drive's ProgramData folder; C: only when
  // the system drive is not named either.
  EXPECT_EQ(dataFolderFor("", "D:"), "D:\\ProgramData\\OstrelPlayer");
  EXPECT_EQ(dataFolderFor("", "E:\\"), "E:\\ProgramData\\OstrelPlayer");
  EXPECT_EQ(dataFolderFor("", ""), "C:\\ProgramData\\OstrelPlayer");
  EXPECT_EQ(dataFolderFor("F:\\Data", "D:"), "F:\\Data\\OstrelPlayer");
}
