#include "guardian/autologon.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/timefmt.hpp"

namespace ostrel::guardian {

bool autologonDrifted(const AutologonValues& v, const KioskInfo& kiosk) {
  return v.autoAdminLogon != "1" || !equalsFold(v.userName, kiosk.user) || !equalsFold(v.domainName, kiosk.domain) ||
         v.countPresent;
}

void AutologonHost::tier2(const KioskInfo&, const std::function<void(const std::string&)>&) {}

CommandRunner& guardianRunner() {
  // PowerShell under SYSTEM can stall on a broken WMI; two minutes is far
  // beyond any answer these tools give on a healthy box.
  static SystemRunner runner(std::chrono::minutes(2));
  return runner;
}

void AutologonHeal::autologonSelfHeal() {
  if (!kiosk_) return;
  auto values = host_.readAutologon(*kiosk_);
  if (!values) {
    log_("autologon: " + values.error().message());
    return;
  }
  bool reasserted = false;
  if (autologonDrifted(*values, *kiosk_)) {
    reassert(host_.driftReason(*values));
    reasserted = true;
  }
  if (host_.kioskSessionActive(kiosk_->user)) {
    onHealthyKioskSession();
    return;
  }
  if (host_.servicingInProgress()) {
    log_("no kiosk session but " + host_.servicingName() + "; deferring stuck-at-login recovery");
    return;
  }
  const auto uptime = host_.systemUptime();
  if (uptime < kBootGrace) {
    log_(fmt::format("no kiosk session but the box has only been up {} (< {} boot grace); deferring recovery",
                     formatDuration(std::chrono::round<std::chrono::seconds>(uptime)),
                     formatDuration(kBootGrace)));
    return;
  }
  if (confirmStuckNoSession()) {
    if (!reasserted) reassert("no kiosk session despite intact autologon flags");
    rebootForAutologonRecovery();
  }
}

void AutologonHeal::reassert(const std::string& reason) {
  log_(fmt::format("autologon re-assert ({}): user={} domain={}", reason, quote(kiosk_->user),
                   quote(kiosk_->domain)));
  if (auto r = host_.writeAutologon(*kiosk_); !r) log_("autologon re-assert failed: " + r.error().message());
  host_.tier2(*kiosk_, [this](const std::string& m) { log_(m); });
}

bool AutologonHeal::confirmStuckNoSession() {
  GuardianState s = readGuardianState(paths_);
  const TimePoint now = clock_.now();
  const TimePoint last = parseTime(s.lastNoSessionAt);
  if (s.noSessionStreak >= 1 && !isZero(last) && now - last < kMinCountedGap) return false;
  s.noSessionStreak += 1;
  s.lastNoSessionAt = formatRfc3339Utc(now);
  writeGuardianState(paths_, s);
  log_(fmt::format("no kiosk session observed (streak {}/{})", s.noSessionStreak, kStuckStreak));
  return s.noSessionStreak >= kStuckStreak;
}

void AutologonHeal::onHealthyKioskSession() {
  GuardianState s = readGuardianState(paths_);
  bool changed = false;
  if (s.noSessionStreak != 0 || !s.lastNoSessionAt.empty()) {
    s.noSessionStreak = 0;
    s.lastNoSessionAt.clear();
    changed = true;
  }
  if (s.autologonRebootCount != 0 || s.autologonStuck) {
    clearGuardianHealth(paths_);
    s.autologonRebootCount = 0;
    s.autologonStuck = false;
    changed = true;
  }
  if (changed) writeGuardianState(paths_, s);
}

void AutologonHeal::rebootForAutologonRecovery() {
  if (!workLocked_) {
    log_("stuck-at-login but guardian-work dir is NOT locked; cannot persist a durable reboot-cooldown, so NOT "
         "rebooting (avoids a loop)");
    return;
  }
  GuardianState s = readGuardianState(paths_);
  const TimePoint now = clock_.now();
  if (s.autologonRebootCount < kMaxRecoveryReboots) {
    // A time in the future (the clock moved back) keeps the cooldown until
    // the clock has passed it by the full spacing.
    if (auto last = parseRfc3339(s.lastAutologonReboot); last && now - *last < kRebootCooldown) {
      log_("stuck-at-login but within reboot cooldown (last " + s.lastAutologonReboot + "); not rebooting");
      return;
    }
    const std::string stamp = formatRfc3339Utc(now);
    s.lastAutologonReboot = stamp;
    s.autologonRebootCount += 1;
    writeGuardianState(paths_, s);
    // Only a reboot whose time is durably on disk may start: a box that
    // cannot store it would otherwise reboot in a loop.
    if (readGuardianState(paths_).lastAutologonReboot != stamp) {
      log_("could not persist the reboot-cooldown timestamp (read-back mismatch); NOT rebooting to avoid a loop");
      return;
    }
    log_(fmt::format("stuck-at-login: no kiosk session; rebooting (attempt {}/{}) to trigger autologon",
                     s.autologonRebootCount, kMaxRecoveryReboots));
    host_.reboot();
    return;
  }
  if (s.autologonStuck) {
    log_("stuck-at-login persists and box already flagged for re-provision; not rebooting");
    return;
  }
  s.autologonStuck = true;
  writeGuardianState(paths_, s);
  writeGuardianHealth(paths_, true, true, now, log_);
  log_(fmt::format("stuck-at-login PERSISTS after {} recovery reboot(s); halting further reboots and flagging the "
                   "box for re-provision (re-run appliance-setup, consider -StoreKioskPassword for Tier-2 LSA-secret "
                   "restore)",
                   s.autologonRebootCount));
}

void AutologonHeal::healPlayerTask() {
  if (host_.playerTaskExists()) return;
  if (!kiosk_) {
    log_("OstrelPlayer task missing but this is not a kiosk box; leaving it to the logged-in player to "
         "self-register");
    return;
  }
  log_("OstrelPlayer task missing; re-registering for " + kiosk_->domain + "\\" + kiosk_->user);
  if (auto r = host_.reRegisterPlayerTask(kiosk_->domain + "\\" + kiosk_->user); !r) {
    log_("OstrelPlayer re-register failed: " + r.error().message());
    return;
  }
  log_("OstrelPlayer task re-registered");
}

}  // namespace ostrel::guardian
