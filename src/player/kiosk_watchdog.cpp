#include "player/kiosk_watchdog.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/service.hpp"
#include "base/text.hpp"

namespace ostrel {

KioskWatchdog::KioskWatchdog(const Clock& clock, KioskWatch watch) : clock_(clock), watch_(std::move(watch)) {}

void KioskWatchdog::noteAlive(const std::string& item) {
  std::lock_guard lk(mu_);
  lastSign_ = clock_.steadyNow();
  lastItem_ = item;
}

std::string KioskWatchdog::lastItem() const {
  std::lock_guard lk(mu_);
  return lastItem_;
}

void KioskWatchdog::check() {
  // Asked outside the lock: the renderer may be busy starting the browser,
  // and signs of life must not wait for that.
  const bool shown = watch_.browserShown && watch_.browserShown();
  std::string why;
  {
    std::lock_guard lk(mu_);
    const SteadyTime now = clock_.steadyNow();
    if (!shown || !lastSign_) {
      lastSign_ = now;
      return;
    }
    const Duration silent = now - *lastSign_;
    if (silent < kSilenceLimit) return;
    why = fmt::format("no sign of life from the shell page for {} while the browser runs (last showing {})",
                      formatDuration(silent), lastItem_.empty() ? std::string("no item") : quote(lastItem_));
    // The new browser gets the full limit to load the page and speak.
    lastSign_ = now;
  }
  if (watch_.restart) watch_.restart(why);
}

void KioskWatchdog::run(const Context& ctx) { runPeriodic(ctx, "kiosk watchdog", kCheckEvery, [this] { check(); }); }

std::unique_ptr<KioskWatchdog> watchKiosk(const Clock& clock, KioskView* kiosk) {
  if (!kiosk) return nullptr;
  return std::make_unique<KioskWatchdog>(
      clock, KioskWatch{
                 // Stopped (paused to the desktop, switched off) or never
                 // started: nothing to watch.
                 [kiosk] { return !kiosk->currentUrl().empty(); },
                 [kiosk](const std::string& why) {
                   if (auto r = kiosk->Restart(why); !r) say("kiosk watchdog: {}", r.error().message());
                 },
             });
}

}  // namespace ostrel
