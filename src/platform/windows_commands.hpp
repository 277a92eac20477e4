#pragma once
// Exact texts of the Windows tools the player runs. Pure functions, built on
// every system, so that tests pin them byte for byte.
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::win {

// A text for a single-quoted PowerShell string: every single quote doubled.
std::string psEscape(std::string_view s);
// powershell -NoProfile -Command <script>
std::vector<std::string> powershellArgs(const std::string& script);

std::vector<std::string> machineGuidQueryArgs();
// The MachineGuid value from `reg query` output, or "" when absent.
std::string parseMachineGuid(std::string_view output);

std::vector<std::string> schtasksQueryArgs(const std::string& systemRoot, const std::string& taskName);
std::vector<std::string> runEntryDeleteArgs();
std::vector<std::string> runEntryAddArgs(const std::string& exePath);
std::string startMenuShortcutPath(const std::string& appData);
std::string startMenuShortcutScript(const std::string& shortcut, const std::string& exePath,
                                    const std::string& exeDir);

inline constexpr unsigned long kKeepAwakeFlags = 0x80000003;  // ES_CONTINUOUS|SYSTEM|DISPLAY

}  // namespace ostrel::win
