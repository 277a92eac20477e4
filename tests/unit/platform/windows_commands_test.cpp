#include <gtest/gtest.h>

#include "base/proc.hpp"
#include "platform/windows_commands.hpp"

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
