// Linux has no taskbar or per-user policy to take away: the kiosk session
// is the kiosk's own. The marker still enables the lock state that playback
// flips, so the same chords and session events work everywhere.
#include "kiosk/shell.hpp"

namespace ostrel::kiosk {

namespace {

class LinuxShellOps final : public ShellOps {
public:
  void applyKioskUserPolicies(bool) override {}
  void setTaskbarVisibility(bool) override {}
  std::string activeMessage() const override {
    return "kiosk shell: kiosk-shell.json found; Linux has no taskbar or policy lockdown to apply "
           "(Ctrl+Shift+Q opens maintenance mode)";
  }
};

}  // namespace

std::unique_ptr<ShellOps> systemShellOps() { return std::make_unique<LinuxShellOps>(); }

}  // namespace ostrel::kiosk
