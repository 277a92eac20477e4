#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guardian/texts_windows.hpp"

using namespace ostrel::guardian;
using Args = std::vector<std::string>;

namespace {

const std::string kIcacls = "C:\\Windows\\System32\\icacls.exe";
const std::string kRegTool = "C:\\Windows\\System32\\reg.exe";
const std::string kSchtasks = "C:\\Windows\\System32\\schtasks.exe";
const std::string kPowershell = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

// The descriptor icacls leaves on a locked work folder.
const std::string kLocked = "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

}  // namespace

TEST(GuardianWindowsTexts, ToolsAreStartedByFullPathInTheWindowsFolder) {
  EXPECT_EQ(icaclsSetOwnerArgs("", "x")[0], kIcacls);
  EXPECT_EQ(regQueryArgs("D:\\WINNT", "k", "n")[0], "D:\\WINNT\\System32\\reg.exe");
  EXPECT_EQ(regQueryArgs("D:\\WINNT\\", "k", "n")[0], "D:\\WINNT\\System32\\reg.exe");  // no doubled separator
  EXPECT_EQ(powershellPath(""), kPowershell);
  EXPECT_EQ(powershellPath("E:\\Win"), "E:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(powershellCommand("", "Get-Date"), (Args{kPowershell, "-NoProfile", "-Command", "Get-Date"}));
  // Every command the guardian runs names its program by full path.
  for (const Args& a : {icaclsSetOwnerArgs("", "x"), icaclsLockArgs("", "x"), icaclsShareReadArgs("", "x"),
                        getSddlArgs("", "x"), regQueryArgs("", "k", "n"), regAddStringArgs("", "k", "n", "v"),
                        regDeleteArgs("", "k", "n"), endPlayerTaskArgs(""), stopStrayPlayersArgs("", 1),
                        runPlayerTaskArgs("")}) {
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a[0].starts_with("C:\\Windows\\System32\\")) << a[0];
  }
}

TEST(GuardianWindowsTexts, LockdownAndShareCommands) {
  const std::string dir = "C:\\ProgramData\\OstrelPlayer\\guardian-work";
  EXPECT_EQ(icaclsSetOwnerArgs("", dir), (Args{kIcacls, dir, "/setowner", "*S-1-5-32-544"}));
  EXPECT_EQ(icaclsLockArgs("", dir), (Args{kIcacls, dir, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                                           "/grant:r", "*S-1-5-32-544:(OI)(CI)F"}));
  const std::string marker = "C:\\ProgramData\\OstrelPlayer\\guardian-health.json";
  EXPECT_EQ(icaclsShareReadArgs("", marker),
            (Args{kIcacls, marker, "/grant", "*S-1-5-32-545:(R)", "*S-1-5-11:(R)"}));
}

TEST(GuardianWindowsTexts, SddlScriptDoublesEverySingleQuote) {
  EXPECT_EQ(getSddlScript("C:\\ProgramData\\OstrelPlayer\\guardian-work"),
            "(Get-Acl -LiteralPath 'C:\\ProgramData\\OstrelPlayer\\guardian-work').Sddl");
  EXPECT_EQ(getSddlScript("C:\\Data\\O'Brien's\\guardian-work"),
            "(Get-Acl -LiteralPath 'C:\\Data\\O''Brien''s\\guardian-work').Sddl");
  // A path that tries to close the string and run a command of its own
  // stays one literal path.
  EXPECT_EQ(getSddlScript("x''); Remove-Item C:\\ -Recurse; ('"),
            "(Get-Acl -LiteralPath 'x''''); Remove-Item C:\\ -Recurse; (''').Sddl");
  EXPECT_EQ(getSddlArgs("D:\\W", "C:\\It's"),
            (Args{"D:\\W\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", "-NoProfile", "-Command",
                  "(Get-Acl -LiteralPath 'C:\\It''s').Sddl"}));
}

TEST(GuardianWindowsTexts, PrivilegedTrustees) {
  for (const char* t : {"SY", "sy", "S-1-5-18", " s-1-5-18 ", "BA", "Ba", "S-1-5-32-544", "\tS-1-5-32-544\r\n"}) {
    EXPECT_TRUE(privilegedTrustee(t)) << t;
  }
  for (const char* t : {"", "?", "BU", "AU", "WD", "CO", "SYS", "S-1-5-18-1", "S-1-5-32-5440", "S-1-5-32-545",
                        "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
                        "S-1-3-0", "S Y"}) {
    EXPECT_FALSE(privilegedTrustee(t)) << t;
  }
}

TEST(GuardianWindowsTexts, SddlComponents) {
  struct Case {
    std::string sddl, prefix, want;
  };
  const std::vector<Case> cases = {
      {kLocked, "O:", "BA"},
      {kLocked, "G:", "SY"},
      {kLocked, "D:", "PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      {kLocked, "S:", ""},
      // Any component order; each ends at the next D:, G: or S:.
      {"G:SYD:P(A;;FA;;;SY)O:BA", "O:", "BA"},
      {"D:P(A;;FA;;;SY)S:AI(AU;SA;FA;;;WD)G:BUO:BA", "S:", "AI(AU;SA;FA;;;WD)"},
      {"D:P(A;;FA;;;SY)S:AI(AU;SA;FA;;;WD)G:BUO:BA", "G:", "BUO:BA"},  // "O:" does not end a component
      // Inside parentheses, at any depth, a "D:", "G:" or "S:" is data.
      {"D:(XA;;FA;;;WD;(G:x || (S:y)))(A;;FA;;;SY)S:NO", "D:", "(XA;;FA;;;WD;(G:x || (S:y)))(A;;FA;;;SY)"},
      // A stray closing parenthesis does not drive the depth below zero.
      {"D:))(A;;FA;;;SY;G:x)S:NO", "D:", "))(A;;FA;;;SY;G:x)"},
      // Blanks around a component are trimmed.
      {"O: BA G:SY", "O:", "BA"},
      // A letter followed by its colon ends the component even as the last
      // two characters; a single letter at the very end does not.
      {"O:BAG:", "O:", "BA"},
      {"O:BAG", "O:", "BAG"},
      {"O:BAD", "O:", "BAD"},
      {"O:", "O:", ""},
      {"G:SY", "O:", ""},
      {"", "D:", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sddlComponent(c.sddl, c.prefix), c.want) << c.sddl << " " << c.prefix;
  }
}

TEST(GuardianWindowsTexts, AceTrustees) {
  struct Case {
    std::string dacl;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", {"SY", "BA"}},
      {"(A;OICI;FA;;;BA)(D;;FA;;;BU)(A;OICIIO;GA;;;CO)", {"BA", "BU", "CO"}},
      {"(A;;FA;;; sy )", {"sy"}},
      // Object entries and conditional entries carry more fields; the
      // trustee is still the sixth, nested parentheses and all.
      {"(OA;;CR;ab721a53-1e2f-11d0-9819-00aa0040529b;;S-1-5-18)", {"S-1-5-18"}},
      {"(XA;;FA;;;WD;(Member_of {SID(BA)}))(A;;FA;;;SY)", {"WD", "SY"}},
      // Fewer than six fields: no trustee to judge.
      {"(A;;FA;;SY)(A;;FA;;;BA)", {"?", "BA"}},
      {"()", {"?"}},
      // Flags and stray closing parentheses outside entries are skipped; an
      // entry never closed is no entry.
      {")P(A;;FA;;;SY))AI", {"SY"}},
      {"(A;;FA;;;SY)(A;;FA;;;BU", {"SY"}},
      {"PAI", {}},
      {"NO_ACCESS_CONTROL", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseSDDLAceTrustees(c.dacl), c.want) << c.dacl;
  }
}

TEST(GuardianWindowsTexts, PrivilegedOnlyDescriptors) {
  struct Case {
    std::string sddl;
    bool want;
    const char* why;
  };
  const std::vector<Case> cases = {
      {kLocked, true, "the locked folder"},
      {kLocked + "\r\n", true, "PowerShell's line end"},
      {kLocked + "(A;OICI;0x1200a9;;;BU)", false, "one more entry for Users"},
      {"O:S-1-5-32-544G:SYD:P(A;OICI;FA;;;sy)(A;OICI;FA;;;S-1-5-32-544)", true, "SID owner, lower-case alias"},
      {"O:SYG:SYD:P(A;;FA;;;S-1-5-18)", true, "owner SYSTEM, a single entry"},
      {"O:S-1-5-21-1004336348-1177238915-682003330-1001G:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false,
       "a user account owns it"},
      {"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464G:SYD:P(A;;FA;;;SY)", false,
       "TrustedInstaller owns it"},
      {"O:BAG:SYD:PAI", false, "flags but no entries"},
      {"O:BAG:SYD:NO_ACCESS_CONTROL", false, "null DACL"},
      {"O:BAG:SYD:", false, "empty DACL text"},
      {"O:BAG:SY", false, "no DACL"},
      {"G:SYD:P(A;;FA;;;SY)", false, "no owner"},
      {"O:BAG:SYD:P(A;OICI;FA;;SY)(A;OICI;FA;;;BA)", false, "an entry with five fields"},
      {"O:BAG:SYD:P(D;OICI;FA;;;BU)(A;OICI;FA;;;SY)", false, "a deny entry for Users counts like an allow"},
      {"O:BAG:SYD:P(D;;WD;;;SY)(A;OICI;FA;;;BA)", true, "a deny entry for SYSTEM is privileged like an allow"},
      {"O:BAG:SYD:P(A;OICIIO;GA;;;CO)(A;OICI;FA;;;SY)", false, "Creator Owner"},
      {"O:BAG:WDD:P(A;;FA;;;SY)S:(AU;SA;FA;;;WD)", true, "group and SACL are not judged"},
      {"", false, "empty"},
      {" \r\n", false, "blank"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sddlPrivilegedOnly(c.sddl), c.want) << c.why << ": " << c.sddl;
  }
}

TEST(GuardianWindowsTexts, RegistryCommands) {
  const std::string key = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
  EXPECT_EQ(regQueryArgs("", key, "AutoAdminLogon"), (Args{kRegTool, "query", key, "/v", "AutoAdminLogon"}));
  EXPECT_EQ(regAddStringArgs("", key, "DefaultUserName", "kiosk user"),
            (Args{kRegTool, "add", key, "/v", "DefaultUserName", "/t", "REG_SZ", "/d", "kiosk user", "/f"}));
  EXPECT_EQ(regDeleteArgs("", key, "AutoLogonCount"), (Args{kRegTool, "delete", key, "/v", "AutoLogonCount", "/f"}));
}

TEST(GuardianWindowsTexts, RegQueryValueParsesRegOutput) {
  const std::string head = "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\r\n";
  struct Case {
    std::string output, name, want;
  };
  const std::vector<Case> cases = {
      {head + "    DefaultUserName    REG_SZ    kiosk\r\n\r\n", "DefaultUserName", "kiosk"},
      {head + "    AutoAdminLogon    REG_DWORD    0x1\r\n", "AutoAdminLogon", "0x1"},
      // Several blanks (and tabs) in a row become one.
      {head + "    DefaultDomainName    REG_SZ    Front  Desk \t  Kiosk\r\n", "DefaultDomainName", "Front Desk Kiosk"},
      {head + "    DefaultUserName    REG_SZ    kiosk\r\n", "defaultusername", "kiosk"},
      {head + "    DEFAULTUSERNAME    REG_SZ    kiosk\r\n", "DefaultUserName", "kiosk"},
      // A line whose second field is no type is passed over, and so is one
      // without data; the first line that fits wins.
      {"AutoAdminLogon is 0\nAutoAdminLogon REG_SZ\nAutoAdminLogon REG_SZ 1\nAutoAdminLogon REG_SZ 2\n",
       "AutoAdminLogon", "1"},
      {"AutoAdminLogon reg_sz 1\n", "AutoAdminLogon", ""},
      // No line for the name.
      {head + "    AutoAdminLogonX    REG_SZ    1\r\n", "AutoAdminLogon", ""},
      {"ERROR: The system was unable to find the specified registry key or value.\r\n", "AutoAdminLogon", ""},
      {"", "AutoAdminLogon", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(regQueryValue(c.output, c.name), c.want) << c.output;
  }
}

TEST(GuardianWindowsTexts, PlayerTaskBounce) {
  EXPECT_EQ(endPlayerTaskArgs(""), (Args{kSchtasks, "/end", "/tn", "OstrelPlayer"}));
  EXPECT_EQ(runPlayerTaskArgs("D:\\Win"), (Args{"D:\\Win\\System32\\schtasks.exe", "/run", "/tn", "OstrelPlayer"}));
  const std::string script =
      "Get-CimInstance Win32_Process | Where-Object { $_.Name -eq 'ostrel-player.exe' -and $_.ProcessId -ne 4242 "
      "-and $_.CommandLine -notlike '*--guardian*' } | ForEach-Object { Stop-Process -Id $_.ProcessId -Force "
      "-ErrorAction SilentlyContinue }";
  EXPECT_EQ(stopStrayPlayersScript(4242), script);
  EXPECT_EQ(stopStrayPlayersArgs("", 4242), (Args{kPowershell, "-NoProfile", "-Command", script}));
  // The largest process id Windows can hand out, in decimal.
  EXPECT_NE(stopStrayPlayersScript(4294967295UL).find("$_.ProcessId -ne 4294967295 -and"), std::string::npos);
}

namespace {

bool isQuote(std::string_view s, size_t i, size_t* len) {
  if (s[i] == '\'') {
    *len = 1;
    return true;
  }
  if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) >= 0x98 && static_cast<unsigned char>(s[i + 2]) <= 0x9b) {
    *len = 3;
    return true;
  }
  return false;
}

// The single-quoted literals of a script as PowerShell's tokenizer reads
// them: a string opens and closes on any of the five single quotes, and two
// of them in a row inside it stand for the second one. Text in double quotes
// is skipped whole.
std::vector<std::string> psLiterals(std::string_view script) {
  std::vector<std::string> out;
  size_t i = 0, len = 0;
  while (i < script.size()) {
    if (script[i] == '"') {
      i = script.find('"', i + 1);
      if (i == std::string_view::npos) break;
      ++i;
      continue;
    }
    if (!isQuote(script, i, &len)) {
      ++i;
      continue;
    }
    i += len;
    std::string lit;
    while (i < script.size()) {
      if (isQuote(script, i, &len)) {
        size_t next = 0;
        if (i + len < script.size() && isQuote(script, i + len, &next)) {
          lit.append(script.substr(i + len, next));
          i += len + next;
          continue;
        }
        i += len;
        break;
      }
      lit += script[i++];
    }
    out.push_back(lit);
  }
  return out;
}

bool hasLiteral(const std::string& script, const std::string& want) {
  for (const auto& l : psLiterals(script))
    if (l == want) return true;
  return false;
}

}  // namespace

// The guardian's task, registered by the installation: as LocalSystem, at
// start-up and every five minutes, one pass at a time.
TEST(GuardianWindowsTexts, GuardianTaskScript) {
  const std::string script =
      "$ErrorActionPreference='Stop';"
      "$action=New-ScheduledTaskAction -Execute 'C:\\Program Files\\OstrelPlayer\\ostrel-player.exe' "
      "-Argument '--guardian' -WorkingDirectory 'C:\\ProgramData\\OstrelPlayer';"
      "$boot=New-ScheduledTaskTrigger -AtStartup;"
      "$repeat=New-ScheduledTaskTrigger -Once -At (Get-Date) -RepetitionInterval (New-TimeSpan -Minutes 5);"
      "$settings=New-ScheduledTaskSettingsSet -ExecutionTimeLimit (New-TimeSpan -Minutes 15) -AllowStartIfOnBatteries "
      "-DontStopIfGoingOnBatteries -StartWhenAvailable -MultipleInstances IgnoreNew;"
      "$principal=New-ScheduledTaskPrincipal -UserId 'S-1-5-18' -LogonType ServiceAccount -RunLevel Highest;"
      "Unregister-ScheduledTask -TaskName 'OstrelGuardian' -Confirm:$false -ErrorAction SilentlyContinue;"
      "Register-ScheduledTask -TaskName 'OstrelGuardian' -Action $action -Trigger $boot,$repeat -Settings $settings "
      "-Principal $principal | Out-Null";
  const std::string target = "C:\\Program Files\\OstrelPlayer\\ostrel-player.exe";
  const std::string data = "C:\\ProgramData\\OstrelPlayer";
  EXPECT_EQ(registerGuardianTaskScript(target, data), script);
  EXPECT_EQ(kGuardianTask, "OstrelGuardian");

  // A single quote in a path is doubled inside its literal, and nothing
  // else of the script changes.
  std::string want = script;
  want.replace(want.find(target), target.size(), "D:\\Kiosk''s Apps\\ostrel-player.exe");
  want.replace(want.find(data), data.size(), "E:\\Data''\\OstrelPlayer");
  const std::string quoted = registerGuardianTaskScript("D:\\Kiosk's Apps\\ostrel-player.exe", "E:\\Data'\\OstrelPlayer");
  EXPECT_EQ(quoted, want);
  EXPECT_TRUE(hasLiteral(quoted, "D:\\Kiosk's Apps\\ostrel-player.exe")) << quoted;
  EXPECT_TRUE(hasLiteral(quoted, "E:\\Data'\\OstrelPlayer")) << quoted;
}

// A kiosk user or domain with any of PowerShell's five single quotes
// (', U+2018, U+2019, U+201A, U+201B) stays one literal in every script the
// guardian runs as SYSTEM: none of them can end the string early.
TEST(GuardianWindowsTexts, EveryQuotePowerShellKnowsIsDoubled) {
  const std::vector<std::string> quotes = {"'", "\u2018", "\u2019", "\u201a", "\u201b"};
  for (const auto& q : quotes) {
    const std::string user = "ki" + q + "; Remove-Item C:\\ -Recurse; " + q + "osk";
    const std::string domain = "BOX" + q + "X";
    const std::string tier2 = autologonTier2Script("C:\\PD\\cred", "C:\\PF\\Autologon64.exe", user, domain);
    EXPECT_TRUE(hasLiteral(tier2, user)) << tier2;
    EXPECT_TRUE(hasLiteral(tier2, domain)) << tier2;
    const std::string task = reRegisterPlayerTaskScript("C:\\PF\\ostrel-player.exe", "C:\\PD", domain + "\\" + user);
    EXPECT_TRUE(hasLiteral(task, domain + "\\" + user)) << task;
    EXPECT_TRUE(hasLiteral(getSddlScript("C:\\" + user), "C:\\" + user));
    const std::string guardian = registerGuardianTaskScript("C:\\" + user + "\\ostrel-player.exe", "C:\\" + domain);
    EXPECT_TRUE(hasLiteral(guardian, "C:\\" + user + "\\ostrel-player.exe")) << guardian;
    EXPECT_TRUE(hasLiteral(guardian, "C:\\" + domain)) << guardian;
  }
  // The escape of one typographic quote, byte for byte.
  EXPECT_EQ(getSddlScript("a\u2019b"), "(Get-Acl -LiteralPath 'a\u2019\u2019b').Sddl");
}

TEST(GuardianWindowsTexts, KioskAccountAndDomainNames) {
  for (const char* ok : {"kiosk", "Kiosk User", "O'Brien", "kiosk\u2019s", "M\u00fcller", "k.i-o_s$k",
                         "abcdefghijklmnopqrst"})
    EXPECT_TRUE(validWindowsAccountName(ok)) << ok;
  for (const std::string& bad :
       {std::string(), std::string("abcdefghijklmnopqrstu"), std::string("-kiosk"), std::string("/delete"),
        std::string(" kiosk"), std::string("kiosk "), std::string("a\"b"), std::string("a\\b"), std::string("a/b"),
        std::string("a@b"), std::string("a:b"), std::string("a;b"), std::string("a|b"), std::string("a*b"),
        std::string("a\nb"), std::string("a\rb"), std::string("a\tb"), std::string("a\0b", 3),
        std::string("a\x7f"), std::string("a\xc2\x85"), std::string("bad\xff"), std::string("cut\xe2\x80")})
    EXPECT_FALSE(validWindowsAccountName(bad)) << bad;

  for (const char* ok : {"BOX", "PC-0123", "corp.example.com", "my_pc", "a"}) EXPECT_TRUE(validWindowsDomainName(ok));
  for (const std::string& bad : {std::string(), std::string("-x"), std::string(".x"), std::string("BOX\u2019"),
                                std::string("a b"), std::string("a'b"), std::string("a\\b"), std::string(256, 'a')})
    EXPECT_FALSE(validWindowsDomainName(bad)) << bad;
}
