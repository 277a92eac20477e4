#pragma once
// Exact texts of the Windows tools the player runs. Pure functions, built on
// every system, so that tests pin them byte for byte.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::win {

// A text for a single-quoted PowerShell string: every single quote doubled,
// the typographic ones (U+2018 to U+201B) included.
std::string psEscape(std::string_view s);
// powershell -NoProfile -Command <script>
std::vector<std::string> powershellArgs(const std::string& script);

std::vector<std::string> machineGuidQueryArgs();
// The MachineGuid value from `reg query` output, or "" when absent.
std::string parseMachineGuid(std::string_view output);

// A tool of the Windows folder by its full path, <Windows folder>\System32\<tool>,
// the Windows folder being the value of SystemRoot as read ("C:\Windows"
// when empty). Tools are never found through the search path, where
// whatever an account put first would run instead.
std::string system32Tool(const std::string& systemRoot, const std::string& tool);

std::vector<std::string> schtasksQueryArgs(const std::string& systemRoot, const std::string& taskName);
std::vector<std::string> runEntryDeleteArgs();
std::vector<std::string> runEntryAddArgs(const std::string& exePath);
std::string startMenuShortcutPath(const std::string& appData);
std::string startMenuShortcutScript(const std::string& shortcut, const std::string& exePath,
                                    const std::string& exeDir);

// base joined with rel the way Windows joins paths: one backslash between
// them unless base is empty, ends in a separator or is a bare drive ("C:").
std::string joinWindowsPath(std::string_view base, std::string_view rel);

// Where a Chromium-family browser is looked for, in order: Chrome under
// ProgramFiles and ProgramFiles(x86), then Edge under ProgramFiles(x86) and
// ProgramFiles (the values of those environment variables).
std::vector<std::string> browserCandidates(const std::string& programFiles, const std::string& programFilesX86);
// The first candidate that exists, otherwise the bare name "msedge" for the
// search path.
std::string chooseBrowser(const std::vector<std::string>& candidates,
                          const std::function<bool(const std::string&)>& exists);

// The player's data folder below the ProgramData folder: the environment
// variable's value; when that is empty, "ProgramData" at the root of the
// SystemDrive; when that is empty too, "C:\ProgramData".
std::string dataFolderFor(const std::string& programData, const std::string& systemDrive = "");

inline constexpr unsigned long kKeepAwakeFlags = 0x80000003;  // ES_CONTINUOUS|SYSTEM|DISPLAY

}  // namespace ostrel::win
