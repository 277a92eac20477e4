#pragma once
// The guardian's Windows texts: the tool command lines it runs as SYSTEM and
// the judge of the security descriptor it reads back. Pure functions, built
// on every system, so that tests pin them byte for byte.
//
// Every tool is started by its full path inside the Windows folder, never
// through the search path: a SYSTEM process must not run whatever program an
// unprivileged account managed to put first on PATH. Functions taking
// `systemRoot` expect the value of the SystemRoot variable as read (empty
// means "C:\Windows").
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::guardian {

// The player's scheduled task, which the guardian ends and starts again.
inline constexpr std::string_view kPlayerTask = "OstrelPlayer";
// The guardian's own task, which the installation registers.
inline constexpr std::string_view kGuardianTask = "OstrelGuardian";

// <Windows folder>\System32\WindowsPowerShell\v1.0\powershell.exe.
std::string powershellPath(const std::string& systemRoot);
// powershell.exe (full path) -NoProfile -Command <script>.
std::vector<std::string> powershellCommand(const std::string& systemRoot, const std::string& script);

// Work-folder lockdown. Owner: Administrators.
std::vector<std::string> icaclsSetOwnerArgs(const std::string& systemRoot, const std::string& dir);
// Inherited entries removed; full control for SYSTEM and Administrators,
// inherited by files and subfolders; nobody else.
std::vector<std::string> icaclsLockArgs(const std::string& systemRoot, const std::string& dir);
// Read access to the health marker for Users and Authenticated Users.
std::vector<std::string> icaclsShareReadArgs(const std::string& systemRoot, const std::string& file);

// The PowerShell script that prints path's security descriptor as SDDL text
// (the path inside single quotes, each single quote in it doubled), and the
// full command that runs it.
std::string getSddlScript(const std::string& path);
std::vector<std::string> getSddlArgs(const std::string& systemRoot, const std::string& path);

// LocalSystem or the built-in Administrators group, by alias or SID, ignoring
// letter case and surrounding blanks. Nothing else counts: not Creator Owner,
// not TrustedInstaller.
bool privilegedTrustee(std::string_view trustee);
// The component of an SDDL text that follows the first `prefix` ("O:", "G:",
// "D:", "S:"), up to the next "D:", "G:" or "S:" outside parentheses,
// trimmed; "" when prefix does not occur.
std::string sddlComponent(std::string_view sddl, std::string_view prefix);
// The trustee (sixth field) of every access-control entry of a DACL text, in
// order; "?" for an entry with fewer than six fields. Flags outside the
// parentheses ("P", "AI") are skipped.
std::vector<std::string> parseSDDLAceTrustees(std::string_view dacl);
// True only when the owner is privileged and the DACL holds at least one
// entry and nothing but entries for privileged trustees (allow and deny
// alike). A null or empty DACL is refused; group and SACL are not examined.
bool sddlPrivilegedOnly(std::string_view sddl);

// reg.exe command lines.
std::vector<std::string> regQueryArgs(const std::string& systemRoot, const std::string& key,
                                      const std::string& name);
std::vector<std::string> regAddStringArgs(const std::string& systemRoot, const std::string& key,
                                          const std::string& name, const std::string& value);
std::vector<std::string> regDeleteArgs(const std::string& systemRoot, const std::string& key,
                                       const std::string& name);
// The data of value `name` in `reg query` output: the first line whose first
// field is the name (ignoring letter case) and whose second field is a REG_
// type; its data fields joined with single blanks. "" when there is none.
std::string regQueryValue(std::string_view output, std::string_view name);

// Restarting the player on a new executable: end its task, stop every other
// player process except guardians (`selfPid` is the guardian's own process),
// start the task again.
std::vector<std::string> endPlayerTaskArgs(const std::string& systemRoot);
std::string stopStrayPlayersScript(unsigned long selfPid);
std::vector<std::string> stopStrayPlayersArgs(const std::string& systemRoot, unsigned long selfPid);
std::vector<std::string> runPlayerTaskArgs(const std::string& systemRoot);

// A local or domain account's user name as the guardian accepts it from
// guardian-kiosk.json: 1 to 20 characters of valid UTF-8, no control
// character, none of " / \ [ ] : ; | = , + * ? < > @, not starting with - or /
// (never an option to a tool), not blank at either end.
bool validWindowsAccountName(std::string_view user);
// A computer or domain name: 1 to 255 of the letters A-Z and a-z, digits,
// "-", "_" and ".", starting with a letter or digit.
bool validWindowsDomainName(std::string_view domain);

// Automatic logon. The registry key and its values.
inline constexpr std::string_view kWinlogonKey = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
// The PowerShell script that hands the stored kiosk password to the logon
// tool: the password is decrypted inside that process and never printed.
std::string autologonTier2Script(const std::string& passwordFile, const std::string& tool, const std::string& user,
                                 const std::string& domain);
// The owners of every running Explorer shell, joined with commas.
std::string explorerOwnersScript();
// Whether user (ignoring letter case) is a whole name in the owners list
// printed by explorerOwnersScript.
bool ownersInclude(std::string_view owners, std::string_view user);
// Prints "yes" while Windows servicing runs.
std::string servicingScript();
// The recovery reboot, 15 s after the call.
std::vector<std::string> rebootArgs(const std::string& systemRoot);
// Registers the player's task again: at logon of userId, in that user's
// interactive session with its highest rights, restarted when it stops.
std::string reRegisterPlayerTaskScript(const std::string& target, const std::string& dataDir,
                                       const std::string& userId);
// Registers the guardian's task (target --guardian, in dataDir) as
// LocalSystem: at start-up and every 5 minutes from now on, never two passes
// at once, a pass ended after 15 minutes.
std::string registerGuardianTaskScript(const std::string& target, const std::string& dataDir);

}  // namespace ostrel::guardian
