#pragma once
// The kiosk watchdog: a browser process that runs is not yet a screen that
// shows something. A renderer that crashed or hung, or a page that navigated
// away, leaves the process in place while the screen shows a crash page or
// nothing. The shell page sends a sign of life every few seconds through the
// beacon; when the signs stop while the browser should be showing the page,
// the watchdog restarts the browser.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "render/renderer.hpp"

namespace ostrel {

struct KioskWatch {
  // True while the kiosk browser is meant to show the shell page (not paused
  // to the desktop, not switched off, not stopped).
  std::function<bool()> browserShown;
  // Restarts the browser on the shell page; why is the one line that says so.
  std::function<void(const std::string& why)> restart;
};

class KioskWatchdog {
public:
  static constexpr Duration kSilenceLimit = std::chrono::seconds(30);
  static constexpr Duration kCheckEvery = std::chrono::seconds(5);

  KioskWatchdog(const Clock& clock, KioskWatch watch);

  // A sign of life from the shell page, with the item it shows ("" when none).
  void noteAlive(const std::string& item);
  // One check: restarts the browser when it should show the page and the
  // page has been silent for kSilenceLimit. Silence starts counting afresh
  // whenever the browser is not meant to show the page, and after a restart.
  void check();
  // Checks every kCheckEvery until ctx ends.
  void run(const Context& ctx);

  std::string lastItem() const;

private:
  const Clock& clock_;
  const KioskWatch watch_;
  mutable std::mutex mu_;
  std::optional<SteadyTime> lastSign_;
  std::string lastItem_;
};

// A watchdog over this kiosk browser; none without one.
std::unique_ptr<KioskWatchdog> watchKiosk(const Clock& clock, KioskView* kiosk);

}  // namespace ostrel
