#include "guardian/texts_windows.hpp"

#include "base/text.hpp"
#include "platform/commands_windows.hpp"

namespace ostrel::guardian {

namespace {

// Well-known SIDs, given to icacls with a leading "*" so that no account
// name lookup (which depends on the system's language) is involved.
constexpr const char* kSystemSid = "S-1-5-18";
constexpr const char* kAdminsSid = "S-1-5-32-544";

}  // namespace

std::string powershellPath(const std::string& systemRoot) {
  return win::system32Tool(systemRoot, "WindowsPowerShell\\v1.0\\powershell.exe");
}

std::vector<std::string> powershellCommand(const std::string& systemRoot, const std::string& script) {
  return {powershellPath(systemRoot), "-NoProfile", "-Command", script};
}

std::vector<std::string> icaclsSetOwnerArgs(const std::string& systemRoot, const std::string& dir) {
  return {win::system32Tool(systemRoot, "icacls.exe"), dir, "/setowner", std::string("*") + kAdminsSid};
}

std::vector<std::string> icaclsLockArgs(const std::string& systemRoot, const std::string& dir) {
  return {win::system32Tool(systemRoot, "icacls.exe"),
          dir,
          "/inheritance:r",
          "/grant:r",
          std::string("*") + kSystemSid + ":(OI)(CI)F",
          "/grant:r",
          std::string("*") + kAdminsSid + ":(OI)(CI)F"};
}

std::vector<std::string> icaclsShareReadArgs(const std::string& systemRoot, const std::string& file) {
  // Users, then Authenticated Users.
  return {win::system32Tool(systemRoot, "icacls.exe"), file, "/grant", "*S-1-5-32-545:(R)", "*S-1-5-11:(R)"};
}

std::string getSddlScript(const std::string& path) {
  return "(Get-Acl -LiteralPath '" + win::psEscape(path) + "').Sddl";
}

std::vector<std::string> getSddlArgs(const std::string& systemRoot, const std::string& path) {
  return powershellCommand(systemRoot, getSddlScript(path));
}

bool privilegedTrustee(std::string_view trustee) {
  const std::string t = toUpper(trimSpace(trustee));
  return t == "SY" || t == kSystemSid || t == "BA" || t == kAdminsSid;
}

std::string sddlComponent(std::string_view sddl, std::string_view prefix) {
  const size_t at = sddl.find(prefix);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = sddl.substr(at + prefix.size());
  int depth = 0;
  // The last character is never looked at: a component letter there could
  // not be followed by its colon.
  for (size_t i = 0; i + 1 < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (depth == 0 && (c == 'D' || c == 'G' || c == 'S') && rest[i + 1] == ':') {
      return trimSpace(rest.substr(0, i));
    }
  }
  return trimSpace(rest);
}

std::vector<std::string> parseSDDLAceTrustees(std::string_view dacl) {
  std::vector<std::string> trustees;
  std::string entry;
  int depth = 0;
  for (const char c : dacl) {
    if (c == '(') {
      if (depth == 0) entry.clear();
      ++depth;
    } else if (c == ')') {
      if (depth == 0) continue;  // stray closing parenthesis
      if (--depth == 0) {
        const auto fields = split(entry, ";");
        trustees.push_back(fields.size() > 5 ? trimSpace(fields[5]) : std::string("?"));
      }
    } else if (depth > 0) {
      entry += c;
    }
  }
  return trustees;
}

bool sddlPrivilegedOnly(std::string_view sddl) {
  const std::string s = trimSpace(sddl);
  if (s.empty()) return false;
  if (!privilegedTrustee(sddlComponent(s, "O:"))) return false;
  const std::string dacl = sddlComponent(s, "D:");
  if (dacl.empty()) return false;
  const auto trustees = parseSDDLAceTrustees(dacl);
  if (trustees.empty()) return false;
  for (const auto& t : trustees) {
    if (!privilegedTrustee(t)) return false;
  }
  return true;
}

std::vector<std::string> regQueryArgs(const std::string& systemRoot, const std::string& key,
                                      const std::string& name) {
  return {win::system32Tool(systemRoot, "reg.exe"), "query", key, "/v", name};
}

std::vector<std::string> regAddStringArgs(const std::string& systemRoot, const std::string& key,
                                          const std::string& name, const std::string& value) {
  return {win::system32Tool(systemRoot, "reg.exe"), "add", key, "/v", name, "/t", "REG_SZ", "/d", value, "/f"};
}

std::vector<std::string> regDeleteArgs(const std::string& systemRoot, const std::string& key,
                                       const std::string& name) {
  return {win::system32Tool(systemRoot, "reg.exe"), "delete", key, "/v", name, "/f"};
}

std::string regQueryValue(std::string_view output, std::string_view name) {
  for (const auto& line : split(output, "\n")) {
    const auto f = splitFields(line);
    if (f.size() < 3 || !equalsFold(f[0], name) || !startsWith(f[1], "REG_")) continue;
    std::string value = f[2];
    for (size_t i = 3; i < f.size(); ++i) value += " " + f[i];
    return trimSpace(value);
  }
  return {};
}

std::vector<std::string> endPlayerTaskArgs(const std::string& systemRoot) {
  return {win::system32Tool(systemRoot, "schtasks.exe"), "/end", "/tn", std::string(kPlayerTask)};
}

std::string stopStrayPlayersScript(unsigned long selfPid) {
  // Any process started with --guardian is spared too, not only this one:
  // a second guardian pass may be running its own install.
  return "Get-CimInstance Win32_Process | Where-Object { $_.Name -eq 'ostrel-player.exe' -and $_.ProcessId -ne " +
         std::to_string(selfPid) +
         " -and $_.CommandLine -notlike '*--guardian*' } | ForEach-Object { Stop-Process -Id $_.ProcessId -Force "
         "-ErrorAction SilentlyContinue }";
}

std::vector<std::string> stopStrayPlayersArgs(const std::string& systemRoot, unsigned long selfPid) {
  return powershellCommand(systemRoot, stopStrayPlayersScript(selfPid));
}

std::vector<std::string> runPlayerTaskArgs(const std::string& systemRoot) {
  return {win::system32Tool(systemRoot, "schtasks.exe"), "/run", "/tn", std::string(kPlayerTask)};
}

namespace {
std::string psQuoted(const std::string& s) {
  std::string out(1, '\'');
  out.append(win::psEscape(s)).push_back('\'');
  return out;
}

std::string joinStatements(const std::vector<std::string>& statements) {
  std::string out;
  for (const auto& s : statements) out += (out.empty() ? "" : ";") + s;
  return out;
}

// ",text," built by appends: g++ 12 at -O3 misjudges "," + std::string as
// an overlapping copy.
std::string commaFenced(std::string_view text) {
  std::string out(1, ',');
  out.append(text).push_back(',');
  return out;
}
}  // namespace

bool validWindowsAccountName(std::string_view user) {
  if (user.empty() || user.front() == '-' || user.front() == '/' || user.front() == ' ' || user.back() == ' ')
    return false;
  size_t chars = 0;
  for (size_t i = 0; i < user.size();) {
    const auto c = static_cast<unsigned char>(user[i]);
    size_t len = 1;
    if (c < 0x20 || c == 0x7f) return false;
    if (c < 0x80) {
      if (std::string_view("\"/\\[]:;|=,+*?<>@").find(static_cast<char>(c)) != std::string_view::npos) return false;
    } else {
      // Non-ASCII letters are fine; broken UTF-8 is not.
      if (c >= 0xc2 && c <= 0xdf) len = 2;
      else if (c >= 0xe0 && c <= 0xef) len = 3;
      else if (c >= 0xf0 && c <= 0xf4) len = 4;
      else return false;
      if (i + len > user.size()) return false;
      for (size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(user[i + k]) & 0xc0) != 0x80) return false;
      // C1 control characters (U+0080..U+009F).
      if (c == 0xc2 && static_cast<unsigned char>(user[i + 1]) < 0xa0) return false;
    }
    i += len;
    ++chars;
  }
  return chars <= 20;
}

bool validWindowsDomainName(std::string_view domain) {
  if (domain.empty() || domain.size() > 255) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(domain.front())) return false;
  for (char c : domain)
    if (!alnum(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

std::string autologonTier2Script(const std::string& passwordFile, const std::string& tool, const std::string& user,
                                 const std::string& domain) {
  return "$ErrorActionPreference='Stop';$b=[IO.File]::ReadAllBytes(" + psQuoted(passwordFile) + ");" +
         "Add-Type -AssemblyName System.Security;" +
         "$p=[Text.Encoding]::UTF8.GetString([Security.Cryptography.ProtectedData]::Unprotect($b,$null,"
         "'LocalMachine'));" +
         "& " + psQuoted(tool) + " /accepteula " + psQuoted(user) + " " + psQuoted(domain) + " $p | Out-Null";
}

std::string explorerOwnersScript() {
  return "$u=(Get-CimInstance Win32_Process -Filter \"Name='explorer.exe'\" | ForEach-Object { "
         "(Invoke-CimMethod -InputObject $_ -MethodName GetOwner).User }) -join ',';if ($u) { $u }";
}

bool ownersInclude(std::string_view owners, std::string_view user) {
  const std::string list = toLower(trimSpace(owners));
  if (list.empty()) return false;
  return commaFenced(list).find(commaFenced(toLower(user))) != std::string::npos;
}

std::string servicingScript() {
  return "if (Get-Process -Name TiWorker,TrustedInstaller -ErrorAction SilentlyContinue) { 'yes' }";
}

std::vector<std::string> rebootArgs(const std::string& systemRoot) {
  return {win::system32Tool(systemRoot, "shutdown.exe"), "/r", "/t", "15", "/c", "Ostrel Player: restoring kiosk auto-login"};
}

std::string reRegisterPlayerTaskScript(const std::string& target, const std::string& dataDir,
                                       const std::string& userId) {
  const std::string config = win::joinWindowsPath(dataDir, "config.json");
  const std::vector<std::string> statements = {
      "$ErrorActionPreference='Stop'",
      "$action=New-ScheduledTaskAction -Execute " + psQuoted(target) + " -Argument " +
          psQuoted("--config \"" + config + "\"") + " -WorkingDirectory " + psQuoted(dataDir),
      "$trigger=New-ScheduledTaskTrigger -AtLogOn",
      "$settings=New-ScheduledTaskSettingsSet -RestartCount 9999 -RestartInterval (New-TimeSpan -Minutes 1) "
      "-ExecutionTimeLimit (New-TimeSpan -Days 3650) -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries "
      "-StartWhenAvailable",
      "$principal=New-ScheduledTaskPrincipal -UserId " + psQuoted(userId) + " -LogonType Interactive -RunLevel Highest",
      "Unregister-ScheduledTask -TaskName 'OstrelPlayer' -Confirm:$false -ErrorAction SilentlyContinue",
      "Register-ScheduledTask -TaskName 'OstrelPlayer' -Action $action -Trigger $trigger -Settings $settings "
      "-Principal $principal | Out-Null",
  };
  return joinStatements(statements);
}

std::string registerGuardianTaskScript(const std::string& target, const std::string& dataDir) {
  // The repetition has no duration: it goes on for good, across reboots,
  // and the start-up trigger covers the minutes before its next slot.
  const std::vector<std::string> statements = {
      "$ErrorActionPreference='Stop'",
      "$action=New-ScheduledTaskAction -Execute " + psQuoted(target) + " -Argument '--guardian' -WorkingDirectory " +
          psQuoted(dataDir),
      "$boot=New-ScheduledTaskTrigger -AtStartup",
      "$repeat=New-ScheduledTaskTrigger -Once -At (Get-Date) -RepetitionInterval (New-TimeSpan -Minutes 5)",
      "$settings=New-ScheduledTaskSettingsSet -ExecutionTimeLimit (New-TimeSpan -Minutes 15) -AllowStartIfOnBatteries "
      "-DontStopIfGoingOnBatteries -StartWhenAvailable -MultipleInstances IgnoreNew",
      "$principal=New-ScheduledTaskPrincipal -UserId 'S-1-5-18' -LogonType ServiceAccount -RunLevel Highest",
      "Unregister-ScheduledTask -TaskName 'OstrelGuardian' -Confirm:$false -ErrorAction SilentlyContinue",
      "Register-ScheduledTask -TaskName 'OstrelGuardian' -Action $action -Trigger $boot,$repeat -Settings $settings "
      "-Principal $principal | Out-Null",
  };
  return joinStatements(statements);
}

}  // namespace ostrel::guardian
