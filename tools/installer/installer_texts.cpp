#include "installer_texts.hpp"

#include <algorithm>
#include <stdexcept>

#include "guardian/texts_windows.hpp"
#include "platform/commands_windows.hpp"

namespace ostrel::installer {

namespace {

constexpr const char* kSystemSid = "*S-1-5-18";
constexpr const char* kAdminsSid = "*S-1-5-32-544";
constexpr const char* kUsersSid = "*S-1-5-32-545";

std::string icacls(const std::string& systemRoot) { return win::system32Tool(systemRoot, "icacls.exe"); }

}  // namespace

std::string quoteWindowsArg(std::string_view a) {
  if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(a);
  std::string out = "\"";
  for (size_t i = 0;; ++i) {
    size_t slashes = 0;
    while (i < a.size() && a[i] == '\\') {
      ++i;
      ++slashes;
    }
    if (i == a.size()) {
      out.append(slashes * 2, '\\');
      break;
    }
    if (a[i] == '"') {
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    out += a[i];
  }
  out += '"';
  return out;
}

std::string windowsCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += quoteWindowsArg(a);
  }
  return out;
}

// Inheritance removed; full control for SYSTEM and the Administrators and
// one more entry, `other`. `inherit` is "(OI)(CI)" for a folder whose
// content takes the same entries, "" for a file.
static std::vector<std::string> icaclsPrivilegedAnd(const std::string& systemRoot, const std::string& path,
                                                    std::string_view inherit, const std::string& other) {
  const std::string full = std::string(":") + std::string(inherit) + "F";
  return {icacls(systemRoot), path, "/inheritance:r", "/grant:r", std::string(kSystemSid) + full,
          "/grant:r", std::string(kAdminsSid) + full, "/grant:r", other};
}

std::vector<std::string> icaclsInstallDirArgs(const std::string& systemRoot, const std::string& dir) {
  return icaclsPrivilegedAnd(systemRoot, dir, "(OI)(CI)", std::string(kUsersSid) + ":(OI)(CI)RX");
}

std::vector<std::string> icaclsDataDirArgs(const std::string& systemRoot, const std::string& dir,
                                           const std::string& account) {
  return icaclsPrivilegedAnd(systemRoot, dir, "(OI)(CI)", account + ":(OI)(CI)M");
}

std::vector<std::string> icaclsProtectedFileArgs(const std::string& systemRoot, const std::string& file) {
  return icaclsPrivilegedAnd(systemRoot, file, "", std::string(kUsersSid) + ":R");
}

std::vector<std::string> deleteTaskArgs(const std::string& systemRoot, std::string_view task) {
  return {win::system32Tool(systemRoot, "schtasks.exe"), "/delete", "/tn", std::string(task), "/f"};
}

std::vector<Command> installCommands(const InstallPaths& p) {
  using namespace guardian;
  const std::string work = win::joinWindowsPath(p.dataDir, "guardian-work");
  // The kiosk files are written and protected inside the locked work
  // folder, then moved into place with their protection: the kiosk account,
  // which may write the data folder, never holds them open unprotected.
  const std::string kioskInfo = win::joinWindowsPath(work, "guardian-kiosk.json.new");
  const std::string kioskShell = win::joinWindowsPath(work, "kiosk-shell.json.new");
  const std::string target = win::joinWindowsPath(p.installDir, "ostrel-player.exe");
  return {
      {"INSTALL_DIR_ACL", icaclsInstallDirArgs(p.systemRoot, p.installDir)},
      {"DATA_DIR_OWNER", icaclsSetOwnerArgs(p.systemRoot, p.dataDir)},
      {"DATA_DIR_ACL", icaclsDataDirArgs(p.systemRoot, p.dataDir, p.kioskAccount)},
      {"WORK_OWNER", icaclsSetOwnerArgs(p.systemRoot, work)},
      {"WORK_LOCK", icaclsLockArgs(p.systemRoot, work)},
      {"KIOSK_INFO_OWNER", icaclsSetOwnerArgs(p.systemRoot, kioskInfo)},
      {"KIOSK_INFO_ACL", icaclsProtectedFileArgs(p.systemRoot, kioskInfo)},
      {"KIOSK_SHELL_OWNER", icaclsSetOwnerArgs(p.systemRoot, kioskShell)},
      {"KIOSK_SHELL_ACL", icaclsProtectedFileArgs(p.systemRoot, kioskShell)},
      {"PLAYER_TASK",
       powershellCommand(p.systemRoot, reRegisterPlayerTaskScript(target, p.dataDir, p.kioskAccount)), true},
      {"GUARDIAN_TASK", powershellCommand(p.systemRoot, registerGuardianTaskScript(target, p.dataDir)), true},
  };
}

std::vector<Command> uninstallCommands(const std::string& systemRoot) {
  return {
      {"DELETE_PLAYER_TASK", deleteTaskArgs(systemRoot, guardian::kPlayerTask)},
      {"DELETE_GUARDIAN_TASK", deleteTaskArgs(systemRoot, guardian::kGuardianTask)},
  };
}

namespace {

// The installer's values, each an NSIS variable that the script fills in
// before it builds the commands: as read, and (for what goes into a
// PowerShell script) with every single quote doubled. None holds a double
// quote or a control character, and none ends in a backslash: the script
// refuses such values, so a value never changes how its argument is quoted
// beyond the blank that the quote-if-blank arguments check at install time.
struct Value {
  std::string_view name;
  std::string_view raw;
  std::string_view ps;  // empty: never inside a script
};
constexpr Value kValues[] = {
    {"SYSROOT", "OstrelSysRoot", ""},
    {"INSTDIR", "OstrelInstDir", "OstrelInstDirPs"},
    {"DATADIR", "OstrelDataDir", "OstrelDataDirPs"},
    {"ACCOUNT", "OstrelAccount", "OstrelAccountPs"},
};

std::string token(std::string_view name) { return "@@" + std::string(name) + "@@"; }

struct Segment {
  bool value = false;
  std::string text;  // the static text, or the value's name
};

std::vector<Segment> segments(std::string_view arg) {
  std::vector<Segment> out;
  size_t at = 0;
  while (at < arg.size()) {
    size_t open = arg.find("@@", at);
    if (open == std::string_view::npos) {
      out.push_back({false, std::string(arg.substr(at))});
      break;
    }
    const size_t close = arg.find("@@", open + 2);
    if (close == std::string_view::npos) throw std::logic_error("unterminated value token in " + std::string(arg));
    if (open > at) out.push_back({false, std::string(arg.substr(at, open - at))});
    out.push_back({true, std::string(arg.substr(open + 2, close - open - 2))});
    at = close + 2;
  }
  return out;
}

std::string nsisEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '$': out += "$$"; break;
      case '"': out += "$\\\""; break;
      case '\n': out += "$\\n"; break;
      case '\r': out += "$\\r"; break;
      case '\t': out += "$\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// Static text goes in pieces short enough for any NSIS string.
constexpr size_t kPiece = 200;

void emitPieces(std::string& out, const std::vector<Segment>& segs, bool inScript) {
  for (const auto& s : segs) {
    if (s.value) {
      const Value* v = nullptr;
      for (const auto& k : kValues)
        if (k.name == s.text) v = &k;
      if (!v) throw std::logic_error("unknown value " + s.text);
      const std::string_view var = inScript ? v->ps : v->raw;
      if (var.empty()) throw std::logic_error("value " + s.text + " has no PowerShell form");
      out += "  Push $" + std::string(var) + "\n  Call ${UN}OstrelCmdPiece\n";
      continue;
    }
    for (size_t at = 0; at < s.text.size(); at += kPiece)
      out += "  Push \"" + nsisEscape(s.text.substr(at, kPiece)) + "\"\n  Call ${UN}OstrelCmdPiece\n";
  }
}

void emitCommand(std::string& out, const Command& c) {
  // The line with its values' names, as a comment in lines NSIS reads
  // whole (a line ending in a backslash would run on into the next).
  const std::string shown = windowsCommandLine(c.args);
  for (size_t at = 0; at < shown.size();) {
    size_t n = std::min<size_t>(kPiece, shown.size() - at);
    while (n > 1 && shown[at + n - 1] == '\\') --n;
    out += (at == 0 ? "; " : ";   ") + shown.substr(at, n) + "\n";
    at += n;
  }
  out += "!macro OSTREL_CMD_" + c.name + " UN\n  Call ${UN}OstrelCmdBegin\n";
  for (size_t i = 0; i < c.args.size(); ++i) {
    const std::string& arg = c.args[i];
    const bool inScript = c.script && i + 1 == c.args.size();
    const auto segs = segments(arg);
    std::string fixed;
    bool hasValue = false;
    for (const auto& s : segs) {
      if (s.value) hasValue = true;
      else fixed += s.text;
    }
    const bool quotedAnyway = arg.empty() || fixed.find_first_of(" \t\n\v\"") != std::string::npos;
    if (!hasValue || quotedAnyway) {
      // Quoted (or not) whatever the values hold: the quoting is done here,
      // and the values are inserted into the quoted text.
      emitPieces(out, segments(quoteWindowsArg(arg)), inScript);
      out += "  Call ${UN}OstrelCmdArg\n";
    } else {
      // Quoted only when a value brings a blank, which the installer checks.
      if (arg.back() == '\\') throw std::logic_error("an argument ending in a backslash: " + arg);
      emitPieces(out, segs, inScript);
      out += "  Call ${UN}OstrelCmdArgQuoteIfBlank\n";
    }
  }
  out += "  Push \"" + c.name + "\"\n  Call ${UN}OstrelCmdEnd\n";
  out += "  StrCpy $OstrelCmd_" + c.name + " $OstrelCmd\n!macroend\n\n";
}

}  // namespace

std::string installerTextsNsh(std::string_view version) {
  InstallPaths tokens{token("SYSROOT"), token("INSTDIR"), token("DATADIR"), token("ACCOUNT")};
  const auto install = installCommands(tokens);
  const auto uninstall = uninstallCommands(tokens.systemRoot);

  std::string out =
      "; Generated by ostrel-installer-texts from the player's own command texts; do not edit.\n"
      "; Each OSTREL_CMD_ macro builds one command line into its variable from\n"
      "; the values below, which the installer fills in first; the comment above\n"
      "; it shows the line with each value as @@NAME@@.\n\n";
  out += "!define OSTREL_VERSION \"" + nsisEscape(version) + "\"\n";
  out += "!define OSTREL_PLAYER_TASK \"" + std::string(guardian::kPlayerTask) + "\"\n";
  out += "!define OSTREL_GUARDIAN_TASK \"" + std::string(guardian::kGuardianTask) + "\"\n\n";
  out += "; The values: SystemRoot without a trailing backslash; the install folder;\n"
         "; the data folder; the kiosk account as DOMAIN\\user. The Ps forms have\n"
         "; every single quote doubled, for PowerShell's single-quoted strings.\n";
  for (const auto& v : kValues) {
    out += "Var " + std::string(v.raw) + "\n";
    if (!v.ps.empty()) out += "Var " + std::string(v.ps) + "\n";
  }
  out += "\n";
  for (const auto* list : {&install, &uninstall})
    for (const auto& c : *list) out += "Var OstrelCmd_" + c.name + "\n";
  out += "\n";
  for (const auto* list : {&install, &uninstall})
    for (const auto& c : *list) emitCommand(out, c);

  out += "!macro OSTREL_BUILD_INSTALL_COMMANDS\n";
  for (const auto& c : install) out += "  !insertmacro OSTREL_CMD_" + c.name + " \"\"\n";
  out += "!macroend\n\n!macro OSTREL_BUILD_UNINSTALL_COMMANDS\n";
  for (const auto& c : uninstall) out += "  !insertmacro OSTREL_CMD_" + c.name + " \"un.\"\n";
  out += "!macroend\n";
  return out;
}

}  // namespace ostrel::installer
