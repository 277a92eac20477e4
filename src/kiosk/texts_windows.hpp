#pragma once
// The Windows side of the kiosk shell as plain data: the per-user policies
// and the reg.exe command lines that set and remove them, the taskbar window
// classes, the message numbers the hotkey and session loops act on, and the
// decision which session changes resume the kiosk. Pure, built on every
// system, so that tests pin them byte for byte.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::kiosk {

// One per-user registry policy: a REG_DWORD value 1 while the shell is
// locked, absent while it is unlocked.
struct KioskPolicy {
  std::string_view key;
  std::string_view name;
};

inline constexpr std::string_view kExplorerPolicies =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
inline constexpr std::string_view kSystemPolicies =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr std::string_view kExplorerGroupPolicies =
    "HKCU\\Software\\Policies\\Microsoft\\Windows\\Explorer";

// Applied in this order, both ways.
inline constexpr std::array<KioskPolicy, 8> kioskPolicies{{
    {kExplorerPolicies, "NoWinKeys"},                        // Windows-key shortcuts
    {kExplorerPolicies, "NoRun"},                            // the Run command
    {kExplorerPolicies, "NoControlPanel"},                   // Control Panel and Settings
    {kExplorerPolicies, "NoTrayContextMenu"},                // taskbar context menus
    {kExplorerPolicies, "NoViewContextMenu"},                // Explorer and desktop context menus
    {kSystemPolicies, "DisableTaskMgr"},                     // Task Manager
    {kSystemPolicies, "DisableLockWorkstation"},             // locking the workstation
    {kExplorerGroupPolicies, "DisableNotificationCenter"},   // the notification centre
}};

// <Windows folder>\System32\reg.exe, the Windows folder being the value of
// SystemRoot as read ("C:\Windows" when empty). Never through the search
// path: whatever an account put first on PATH must not run instead.
std::string regExePath(const std::string& systemRoot);
// reg.exe add <key> /v <name> /t REG_DWORD /d 1 /f
std::vector<std::string> policySetArgs(const std::string& systemRoot, const KioskPolicy& policy);
// reg.exe delete <key> /v <name> /f
std::vector<std::string> policyRemoveArgs(const std::string& systemRoot, const KioskPolicy& policy);
// Every command that sets (enabled) or removes the policies, in order.
std::vector<std::vector<std::string>> policyCommands(const std::string& systemRoot, bool enabled);

// The taskbars, handled in this order: the main one, then that of a
// further monitor. Only the first window of each class is touched.
inline constexpr std::array<std::string_view, 2> kTaskbarClasses{"Shell_TrayWnd", "Shell_SecondaryTrayWnd"};
inline constexpr std::array<std::wstring_view, 2> kTaskbarClassesW{L"Shell_TrayWnd", L"Shell_SecondaryTrayWnd"};
// ShowWindow commands.
inline constexpr int kShowWindowShow = 5;
inline constexpr int kShowWindowHide = 0;

inline constexpr std::string_view kWindowsShellActiveMessage =
    "windows kiosk shell control active (taskbar suppressed; Ctrl+Shift+Q opens maintenance mode)";

// Messages and session-change codes.
inline constexpr unsigned kWmHotkey = 786;            // WM_HOTKEY
inline constexpr unsigned kWmWtsSessionChange = 689;  // WM_WTSSESSION_CHANGE
inline constexpr std::uintptr_t kWtsSessionLogon = 5;
inline constexpr std::uintptr_t kWtsSessionLock = 7;
inline constexpr std::uintptr_t kWtsSessionUnlock = 8;
inline constexpr unsigned long kNotifyForThisSession = 0;

// The session monitor's message-only window: class and window name alike.
inline constexpr std::string_view kSessionMonitorClass = "OstrelSessionMonitor";
inline constexpr const wchar_t* kSessionMonitorClassW = L"OstrelSessionMonitor";

// Whether a session change (the wParam of WM_WTSSESSION_CHANGE) brings the
// kiosk back: an unlock or a logon does; a lock, a logoff, a console or
// remote connect or disconnect do not.
bool sessionChangeResumes(std::uintptr_t change);

}  // namespace ostrel::kiosk
