#include "platform/commands_windows.hpp"

#include "base/text.hpp"

namespace ostrel::win {

std::string psEscape(std::string_view s) {
  // PowerShell ends a single-quoted string on the ASCII quote and on the
  // typographic ones, U+2018 to U+201B (UTF-8 E2 80 98 to E2 80 9B); each
  // of the five stands for itself when doubled.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\'') {
      out += "''";
    } else if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xe2 &&
               static_cast<unsigned char>(s[i + 1]) == 0x80 && static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(s[i + 2]) <= 0x9b) {
      const std::string_view quote = s.substr(i, 3);
      out.append(quote).append(quote);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> powershellArgs(const std::string& script) {
  return {"powershell", "-NoProfile", "-Command", script};
}

std::vector<std::string> machineGuidQueryArgs() {
  return {"reg", "query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"};
}

std::string parseMachineGuid(std::string_view output) {
  for (const auto& line : split(output, "\n")) {
    auto f = splitFields(line);
    if (f.size() > 2 && f[0] == "MachineGuid") return trimSpace(f.back());
  }
  return {};
}

std::string system32Tool(const std::string& systemRoot, const std::string& tool) {
  const std::string windows = systemRoot.empty() ? std::string("C:\\Windows") : systemRoot;
  return joinWindowsPath(joinWindowsPath(windows, "System32"), tool);
}

std::vector<std::string> schtasksQueryArgs(const std::string& systemRoot, const std::string& taskName) {
  return {system32Tool(systemRoot, "schtasks.exe"), "/query", "/tn", taskName};
}

std::vector<std::string> runEntryDeleteArgs() {
  return {"reg", "delete", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "OstrelPlayer", "/f"};
}

std::vector<std::string> runEntryAddArgs(const std::string& exePath) {
  return {"reg",    "add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
          "/v",     "OstrelPlayer", "/t", "REG_SZ", "/d", "\"" + exePath + "\"", "/f"};
}

std::string startMenuShortcutPath(const std::string& appData) {
  if (appData.empty()) return {};
  return appData + "\\Microsoft\\Windows\\Start Menu\\Programs\\Ostrel Player.lnk";
}

std::string startMenuShortcutScript(const std::string& shortcut, const std::string& exePath,
                                    const std::string& exeDir) {
  return "$s = (New-Object -ComObject WScript.Shell).CreateShortcut('" + psEscape(shortcut) +
         "'); $s.TargetPath = '" + psEscape(exePath) + "'; $s.WorkingDirectory = '" + psEscape(exeDir) +
         "'; $s.Description = 'Ostrel Player'; $s.Save()";
}

std::string joinWindowsPath(std::string_view base, std::string_view rel) {
  if (base.empty()) return std::string(rel);
  std::string out(base);
  char last = base.back();
  bool bareDrive = base.size() == 2 && base[1] == ':';
  if (last != '\\' && last != '/' && !bareDrive) out += '\\';
  out += rel;
  return out;
}

std::vector<std::string> browserCandidates(const std::string& programFiles, const std::string& programFilesX86) {
  return {
      joinWindowsPath(programFiles, "Google\\Chrome\\Application\\chrome.exe"),
      joinWindowsPath(programFilesX86, "Google\\Chrome\\Application\\chrome.exe"),
      joinWindowsPath(programFilesX86, "Microsoft\\Edge\\Application\\msedge.exe"),
      joinWindowsPath(programFiles, "Microsoft\\Edge\\Application\\msedge.exe"),
  };
}

std::string chooseBrowser(const std::vector<std::string>& candidates,
                          const std::function<bool(const std::string&)>& exists) {
  for (const auto& c : candidates) {
    if (exists(c)) return c;
  }
  return "msedge";
}

std::string dataFolderFor(const std::string& programData, const std::string& systemDrive) {
  std::string root = programData;
  if (root.empty() && !systemDrive.empty()) {
    root = systemDrive;
    if (root.back() != '\\' && root.back() != '/') root += '\\';
    root += "ProgramData";
  }
  if (root.empty()) root = "C:\\ProgramData";
  return root + "\\OstrelPlayer";
}

}  // namespace ostrel::win
