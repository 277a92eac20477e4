// The kiosk lockdown on Windows: the per-user policies through reg.exe and
// the taskbar windows through user32.
#include <windows.h>

#include <string>

#include "base/proc.hpp"
#include "kiosk/shell.hpp"
#include "kiosk/texts_windows.hpp"
#include "platform/system.hpp"

namespace ostrel::kiosk {

namespace {

// The first top-level window of the class, null when there is none.
HWND taskbarWindow(std::wstring_view className) {
  return FindWindowW(std::wstring(className).c_str(), nullptr);
}

class WindowsShellOps final : public ShellOps {
public:
  void applyKioskUserPolicies(bool enabled) override {
    // Failures are not worth more than trying again at the next lock: a
    // value that cannot be written changes nothing for playback.
    for (const auto& args : policyCommands(platform::getEnv("SystemRoot"), enabled)) (void)runCmd(args);
  }

  void setTaskbarVisibility(bool show) override {
    // A taskbar that is missing right now (Explorer restarting) is hidden
    // by the guard's next round.
    for (std::wstring_view cls : kTaskbarClassesW) {
      if (HWND h = taskbarWindow(cls)) ShowWindow(h, show ? kShowWindowShow : kShowWindowHide);
    }
  }

  std::string activeMessage() const override { return std::string(kWindowsShellActiveMessage); }
};

}  // namespace

std::unique_ptr<ShellOps> systemShellOps() { return std::make_unique<WindowsShellOps>(); }

}  // namespace ostrel::kiosk
