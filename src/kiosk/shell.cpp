#include "kiosk/shell.hpp"

#include "base/log.hpp"

namespace ostrel::kiosk {

namespace fs = std::filesystem;

KioskShell::KioskShell(fs::path dataDir, std::unique_ptr<ShellOps> ops, std::function<void(const std::string&)> say)
    : dataDir_(std::move(dataDir)), ops_(std::move(ops)), say_(std::move(say)) {
  if (!say_) say_ = [](const std::string& line) { ostrel::say("{}", line); };
}

KioskShell::~KioskShell() {
  if (guard_) guard_->stop();
}

bool KioskShell::startKioskShellControl(const Context& ctx) {
  std::error_code ec;
  if (!fs::exists(dataDir_ / kKioskMarker, ec) || ec) return false;
  enabled_.store(true);
  setKioskShellLocked(true);
  if (!guard_) {
    guard_ = std::make_unique<ServiceGroup>(ctx);
    guard_->add(taskbarGuard());
    guard_->start();
  }
  say_(ops_->activeMessage());
  return true;
}

void KioskShell::setKioskShellLocked(bool locked) {
  if (!enabled_.load()) return;
  // Of several calls with the same value only the first does the registry
  // work; the rest only hide the taskbars again.
  const bool was = locked_.exchange(locked);
  if (was != locked) {
    if (locked) {
      ops_->applyKioskUserPolicies(true);
      ops_->setTaskbarVisibility(false);
    } else {
      ops_->applyKioskUserPolicies(false);
      ops_->setTaskbarVisibility(true);
    }
    return;
  }
  if (locked) ops_->setTaskbarVisibility(false);
}

void KioskShell::guardTick() {
  if (locked_.load()) ops_->setTaskbarVisibility(false);
}

std::unique_ptr<Service> KioskShell::taskbarGuard() {
  return makeService("kiosk taskbar guard", [this](const Context& ctx) {
    runPeriodic(ctx, "kiosk taskbar guard", kTaskbarGuardPeriod, [this] { guardTick(); });
  });
}

}  // namespace ostrel::kiosk
