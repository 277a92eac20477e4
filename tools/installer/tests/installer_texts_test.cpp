// The installer's command lines: the Windows quoting, the installer's own
// access lists, and the generated NSIS include, played back here the way
// the installer assembles it, against the command lines the same functions
// give for real values.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "guardian/texts_windows.hpp"
#include "installer_texts.hpp"
#include "platform/commands_windows.hpp"

using namespace ostrel;
using namespace ostrel::installer;
using Args = std::vector<std::string>;

namespace {

// The split that CommandLineToArgvW makes of a command line (its rules for
// backslashes and double quotes; the program name is split like the rest).
Args splitWindowsCommandLine(std::string_view line) {
  Args out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    out.push_back(arg);
  }
  return out;
}

}  // namespace

TEST(InstallerTexts, WindowsQuotingSplitsBackIntoTheSameArguments) {
  struct Case {
    std::string arg, quoted;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"C:\\Windows\\System32\\icacls.exe", "C:\\Windows\\System32\\icacls.exe"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\My Dir\\", "\"C:\\My Dir\\\\\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"C:\\Program Files\\x", "\"C:\\Program Files\\x\""},
      {"back\\slash", "back\\slash"},
      {"'--config \"C:\\P D\\config.json\"'", "\"'--config \\\"C:\\P D\\config.json\\\"'\""},
  };
  Args all;
  for (const auto& c : cases) {
    EXPECT_EQ(quoteWindowsArg(c.arg), c.quoted) << c.arg;
    all.push_back(c.arg);
  }
  EXPECT_EQ(windowsCommandLine({"C:\\x.exe", "a b", "c"}), "C:\\x.exe \"a b\" c");
  EXPECT_EQ(splitWindowsCommandLine(windowsCommandLine(all)), all);
}

TEST(InstallerTexts, TheInstallersCommandsInTheirOrder) {
  const std::string icacls = "C:\\Windows\\System32\\icacls.exe";
  const std::string ps = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  const InstallPaths p{"", "C:\\Program Files\\OstrelPlayer", "C:\\ProgramData\\OstrelPlayer", "BOX\\kiosk"};
  const std::string work = "C:\\ProgramData\\OstrelPlayer\\guardian-work";
  const auto cmds = installCommands(p);
  std::vector<std::string> names;
  for (const auto& c : cmds) names.push_back(c.name);
  EXPECT_EQ(names, (Args{"INSTALL_DIR_ACL", "DATA_DIR_OWNER", "DATA_DIR_ACL", "WORK_OWNER", "WORK_LOCK",
                         "KIOSK_INFO_OWNER", "KIOSK_INFO_ACL", "KIOSK_SHELL_OWNER", "KIOSK_SHELL_ACL", "PLAYER_TASK",
                         "GUARDIAN_TASK"}));
  EXPECT_EQ(cmds[0].args, (Args{icacls, "C:\\Program Files\\OstrelPlayer", "/inheritance:r", "/grant:r",
                                "*S-1-5-18:(OI)(CI)F", "/grant:r", "*S-1-5-32-544:(OI)(CI)F", "/grant:r",
                                "*S-1-5-32-545:(OI)(CI)RX"}));
  EXPECT_EQ(cmds[1].args, (Args{icacls, "C:\\ProgramData\\OstrelPlayer", "/setowner", "*S-1-5-32-544"}));
  EXPECT_EQ(cmds[2].args, (Args{icacls, "C:\\ProgramData\\OstrelPlayer", "/inheritance:r", "/grant:r",
                                "*S-1-5-18:(OI)(CI)F", "/grant:r", "*S-1-5-32-544:(OI)(CI)F", "/grant:r",
                                "BOX\\kiosk:(OI)(CI)M"}));
  // The work folder exactly as the guardian locks it.
  EXPECT_EQ(cmds[3].args, guardian::icaclsSetOwnerArgs("", work));
  EXPECT_EQ(cmds[4].args, guardian::icaclsLockArgs("", work));
  // The kiosk files are protected in the work folder before they move out.
  EXPECT_EQ(cmds[5].args, (Args{icacls, work + "\\guardian-kiosk.json.new", "/setowner", "*S-1-5-32-544"}));
  EXPECT_EQ(cmds[6].args, (Args{icacls, work + "\\guardian-kiosk.json.new", "/inheritance:r", "/grant:r",
                                "*S-1-5-18:F", "/grant:r", "*S-1-5-32-544:F", "/grant:r", "*S-1-5-32-545:R"}));
  EXPECT_EQ(cmds[8].args[1], work + "\\kiosk-shell.json.new");
  // The tasks with the guardian's own scripts.
  EXPECT_EQ(cmds[9].args,
            (Args{ps, "-NoProfile", "-Command",
                  guardian::reRegisterPlayerTaskScript("C:\\Program Files\\OstrelPlayer\\ostrel-player.exe",
                                                       "C:\\ProgramData\\OstrelPlayer", "BOX\\kiosk")}));
  EXPECT_EQ(cmds[10].args, (Args{ps, "-NoProfile", "-Command",
                                 guardian::registerGuardianTaskScript(
                                     "C:\\Program Files\\OstrelPlayer\\ostrel-player.exe",
                                     "C:\\ProgramData\\OstrelPlayer")}));
  for (size_t i = 0; i < cmds.size(); ++i) EXPECT_EQ(cmds[i].script, i >= 9) << cmds[i].name;

  const auto un = uninstallCommands("D:\\WIN");
  ASSERT_EQ(un.size(), 2u);
  EXPECT_EQ(un[0].name, "DELETE_PLAYER_TASK");
  EXPECT_EQ(un[0].args, (Args{"D:\\WIN\\System32\\schtasks.exe", "/delete", "/tn", "OstrelPlayer", "/f"}));
  EXPECT_EQ(un[1].name, "DELETE_GUARDIAN_TASK");
  EXPECT_EQ(un[1].args, (Args{"D:\\WIN\\System32\\schtasks.exe", "/delete", "/tn", "OstrelGuardian", "/f"}));
}

namespace {

// NSIS's reading of a double-quoted string of the generated file: $$, $\"
// and the other $\ escapes; a lone $ would name a variable, which a static
// piece must never do.
std::string nsisUnescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$') {
      out += s[i];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '$') {
      out += '$';
      ++i;
    } else if (i + 2 < s.size() && s[i + 1] == '\\') {
      const char c = s[i + 2];
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
      i += 2;
    } else {
      throw std::runtime_error("a variable inside a static piece: " + s);
    }
  }
  return out;
}

// Plays the OSTREL_CMD_ macros of the generated file with the given
// variables, as the installer's functions assemble them: name -> line.
std::map<std::string, std::string> playMacros(const std::string& nsh, const std::map<std::string, std::string>& vars) {
  std::map<std::string, std::string> out;
  std::istringstream in(nsh);
  std::string line, name, cmd, arg;
  bool inMacro = false;
  const auto endArg = [&](bool quoteIfBlank) {
    if (quoteIfBlank && (arg.empty() || arg.find_first_of(" \t") != std::string::npos)) arg = "\"" + arg + "\"";
    cmd += (cmd.empty() ? "" : " ") + arg;
    arg.clear();
  };
  while (std::getline(in, line)) {
    if (line.starts_with("!macro OSTREL_CMD_")) {
      name = line.substr(18, line.find(' ', 18) - 18);
      inMacro = true;
      cmd.clear();
      arg.clear();
    } else if (!inMacro) {
      continue;
    } else if (line == "!macroend") {
      out[name] = cmd;
      inMacro = false;
    } else if (line.starts_with("  Push \"") && line.ends_with("\"")) {
      const std::string text = line.substr(8, line.size() - 9);
      if (text != name) arg += nsisUnescape(text);
    } else if (line.starts_with("  Push $")) {
      const std::string var = line.substr(8);
      if (!vars.contains(var)) throw std::runtime_error("unknown variable " + var);
      arg += vars.at(var);
    } else if (line == "  Call ${UN}OstrelCmdArg") {
      endArg(false);
    } else if (line == "  Call ${UN}OstrelCmdArgQuoteIfBlank") {
      endArg(true);
    } else if (line == "  Call ${UN}OstrelCmdBegin" || line == "  Call ${UN}OstrelCmdPiece" ||
               line == "  Call ${UN}OstrelCmdEnd" || line == "  StrCpy $OstrelCmd_" + name + " $OstrelCmd") {
    } else {
      throw std::runtime_error("unexpected line in macro " + name + ": " + line);
    }
  }
  return out;
}

}  // namespace

// Whatever the folders and the account hold (blanks or none, single quotes
// of every kind), the installer assembles exactly the command lines that
// the functions give for those values.
TEST(InstallerTexts, TheGeneratedMacrosBuildTheSameCommandLines) {
  const std::string nsh = installerTextsNsh("1.2.3");
  EXPECT_NE(nsh.find("!define OSTREL_VERSION \"1.2.3\"\n"), std::string::npos);
  // The values' names show only in the comments; the macros use variables.
  std::istringstream lines(nsh);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("@@") != std::string::npos) {
      EXPECT_TRUE(line.starts_with("; ")) << line;
    }
  }

  const std::vector<InstallPaths> cases = {
      {"C:\\Windows", "C:\\Program Files\\OstrelPlayer", "C:\\ProgramData\\OstrelPlayer", "BOX\\kiosk"},
      {"C:\\windows", "C:\\Ostrel", "C:\\ProgramData\\OstrelPlayer", "PC-01\\screen"},
      {"D:\\My Windows", "E:\\Kiosk's Apps\\Ostrel", "F:\\Data \u2019Here\\OstrelPlayer",
       "BOX\\O'Brien Kiosk\u201a"},
  };
  for (const auto& p : cases) {
    const std::map<std::string, std::string> vars = {
        {"OstrelSysRoot", p.systemRoot},       {"OstrelInstDir", p.installDir},
        {"OstrelInstDirPs", win::psEscape(p.installDir)}, {"OstrelDataDir", p.dataDir},
        {"OstrelDataDirPs", win::psEscape(p.dataDir)},     {"OstrelAccount", p.kioskAccount},
        {"OstrelAccountPs", win::psEscape(p.kioskAccount)},
    };
    const auto played = playMacros(nsh, vars);
    std::vector<Command> all = installCommands(p);
    for (auto& c : uninstallCommands(p.systemRoot)) all.push_back(c);
    ASSERT_EQ(played.size(), all.size());
    for (const auto& c : all) {
      ASSERT_TRUE(played.contains(c.name)) << c.name;
      EXPECT_EQ(played.at(c.name), windowsCommandLine(c.args)) << c.name << " for " << p.installDir;
    }
  }

  // Every command has its variable and its place in the build macros, in
  // the order the installer runs them.
  const auto install = installCommands({"", "", "", ""});
  size_t at = nsh.find("!macro OSTREL_BUILD_INSTALL_COMMANDS\n");
  ASSERT_NE(at, std::string::npos);
  for (const auto& c : install) {
    EXPECT_NE(nsh.find("Var OstrelCmd_" + c.name + "\n"), std::string::npos) << c.name;
    const size_t next = nsh.find("  !insertmacro OSTREL_CMD_" + c.name + " \"\"\n", at);
    ASSERT_NE(next, std::string::npos) << c.name;
    at = next;
  }
  EXPECT_NE(nsh.find("!macro OSTREL_BUILD_UNINSTALL_COMMANDS\n  !insertmacro OSTREL_CMD_DELETE_PLAYER_TASK \"un.\"\n"
                     "  !insertmacro OSTREL_CMD_DELETE_GUARDIAN_TASK \"un.\"\n!macroend\n"),
            std::string::npos);
}
