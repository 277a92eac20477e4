// The Windows lockdown operations for real: the policies written to and
// removed from the current user's hive by reg.exe, and the taskbar windows
// hidden and shown again (stand-in windows of the taskbars' classes).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "kiosk/shell.hpp"

namespace ostrel::kiosk {
namespace {

struct Value {
  const wchar_t* key;
  const wchar_t* name;
};
const std::vector<Value> kValues = {
    {L"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer", L"NoWinKeys"},
    {L"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer", L"NoRun"},
    {L"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer", L"NoControlPanel"},
    {L"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer", L"NoTrayContextMenu"},
    {L"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer", L"NoViewContextMenu"},
    {L"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", L"DisableTaskMgr"},
    {L"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", L"DisableLockWorkstation"},
    {L"Software\\Policies\\Microsoft\\Windows\\Explorer", L"DisableNotificationCenter"},
};

// The DWORD in the current user's hive; -1 when the value is absent or of
// another type.
long long dword(const Value& v) {
  DWORD data = 0, size = sizeof data;
  if (RegGetValueW(HKEY_CURRENT_USER, v.key, v.name, RRF_RT_REG_DWORD, nullptr, &data, &size) != ERROR_SUCCESS) {
    return -1;
  }
  return data;
}

TEST(KioskShellOpsWin32, PoliciesAreSetAndRemovedInTheUsersHive) {
  auto ops = systemShellOps();
  ops->applyKioskUserPolicies(true);
  for (const Value& v : kValues) EXPECT_EQ(dword(v), 1) << v.name;
  ops->applyKioskUserPolicies(true);  // setting again changes nothing
  for (const Value& v : kValues) EXPECT_EQ(dword(v), 1) << v.name;
  ops->applyKioskUserPolicies(false);
  for (const Value& v : kValues) EXPECT_EQ(dword(v), -1) << v.name;
  ops->applyKioskUserPolicies(false);  // removing what is absent is harmless
  for (const Value& v : kValues) EXPECT_EQ(dword(v), -1) << v.name;
}

// A visible window of the class, made on this thread so that ShowWindow
// acts on it at once. Top-level where the session has a desktop; under a
// headless Wine, which has none, a message-only window, which Wine's
// FindWindowW finds all the same (the test is skipped where it does not).
class FakeTaskbar {
public:
  explicit FakeTaskbar(const wchar_t* cls) : cls_(cls) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = cls;
    RegisterClassExW(&wc);
    for (HWND parent : {HWND(nullptr), HWND_MESSAGE}) {
      hwnd_ = CreateWindowExW(0, cls, L"", WS_POPUP | WS_VISIBLE, 0, 0, 10, 10, parent, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
      if (hwnd_) break;
    }
  }
  ~FakeTaskbar() {
    if (hwnd_) DestroyWindow(hwnd_);
    UnregisterClassW(cls_, GetModuleHandleW(nullptr));
  }
  HWND hwnd() const { return hwnd_; }
  // Whether the taskbar operations can find it.
  bool findable() const { return hwnd_ && FindWindowW(cls_, nullptr) == hwnd_; }

private:
  const wchar_t* cls_;
  HWND hwnd_ = nullptr;
};

// The window's own visible flag, which ShowWindow sets and clears (a
// message-only window is never visible on screen, whatever its flag).
bool shown(HWND hwnd) { return (GetWindowLongW(hwnd, GWL_STYLE) & WS_VISIBLE) != 0; }

TEST(KioskShellOpsWin32, BothTaskbarsAreHiddenAndShown) {
  auto ops = systemShellOps();
  ops->setTaskbarVisibility(false);  // none there: nothing happens
  FakeTaskbar main(L"Shell_TrayWnd"), second(L"Shell_SecondaryTrayWnd");
  ASSERT_NE(main.hwnd(), nullptr);
  ASSERT_NE(second.hwnd(), nullptr);
  if (!main.findable() || !second.findable()) GTEST_SKIP() << "no window FindWindowW can find in this session";
  ASSERT_TRUE(shown(main.hwnd()));
  ASSERT_TRUE(shown(second.hwnd()));
  ops->setTaskbarVisibility(false);
  EXPECT_FALSE(shown(main.hwnd()));
  EXPECT_FALSE(shown(second.hwnd()));
  ops->setTaskbarVisibility(true);
  EXPECT_TRUE(shown(main.hwnd()));
  EXPECT_TRUE(shown(second.hwnd()));
}

TEST(KioskShellOpsWin32, TheActiveLine) {
  EXPECT_EQ(systemShellOps()->activeMessage(),
            "windows kiosk shell control active (taskbar suppressed; Ctrl+Shift+Q opens maintenance mode)");
}

}  // namespace
}  // namespace ostrel::kiosk
