#pragma once
// The two ways of putting pages on the screen.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ostrel {

class KioskHost;
class BrowserProcess;

// The longest wait one showing gets: a century, beyond any real playlist and
// well inside what a nanosecond clock can count. A duration from the service
// beyond it would otherwise wrap negative and end the wait at once.
inline constexpr std::chrono::seconds kLongestShowing = std::chrono::hours(24 * 365 * 100);
inline std::chrono::seconds boundedShowing(std::chrono::seconds d) { return d < kLongestShowing ? d : kLongestShowing; }

// A kiosk browser that stays on one local page: what playback, pauses and
// the watchdog do with it.
class KioskView {
public:
  virtual ~KioskView() = default;
  // Makes sure the browser runs and shows htmlPath.
  virtual Result<void> EnsureRunning(const std::string& htmlPath) = 0;
  // Stops the browser; it stays down until the next EnsureRunning.
  virtual void Stop() = 0;
  // Stops the browser and starts it again on the page it last showed.
  virtual Result<void> Restart(std::string_view why) = 0;
  // The address of the last successful start; empty while stopped.
  virtual std::string currentUrl() const = 0;
  // Stops browsers of this kiosk that an earlier run left behind.
  virtual void killStale() = 0;
};

class Renderer {
public:
  virtual ~Renderer() = default;
  // Shows the page at htmlPath for duration, or until ctx ends.
  virtual Result<void> Play(const Context& ctx, const std::string& htmlPath, std::chrono::seconds duration) = 0;
  // The kiosk browser behind this renderer; none for one that only plays
  // page after page.
  virtual KioskView* kiosk() { return nullptr; }
};

// Prints what it would show and waits out the duration.
class ConsoleRenderer : public Renderer {
public:
  Result<void> Play(const Context& ctx, const std::string& htmlPath, std::chrono::seconds duration) override;
};

// A Chromium-family browser in kiosk mode on one local page. Its processes
// are recognised by the profile folder, so a browser the user started with
// another profile is never touched.
class ChromiumRenderer final : public Renderer, public KioskView {
public:
  // host: how processes are found, stopped and started; the system's own
  // when none is given.
  ChromiumRenderer(std::string path, std::string profileDir, std::shared_ptr<KioskHost> host = nullptr);
  ~ChromiumRenderer() override;

  Result<void> Play(const Context& ctx, const std::string& htmlPath, std::chrono::seconds duration) override;
  KioskView* kiosk() override { return this; }
  // Makes sure that a browser of this profile runs and shows htmlPath, on
  // the whole screen: a browser that runs on this page but was started for
  // another screen size (or before the size could be told) is started again
  // once the screen's size is known.
  Result<void> EnsureRunning(const std::string& htmlPath) override;
  // Stops every browser of this profile and forgets the last start.
  void Stop() override;
  // Stops the browser and starts it again on the page it last showed,
  // saying why in one line. An error when no browser was started since the
  // renderer was made or last stopped: a stop is deliberate (paused to the
  // desktop, switched off) and is not undone here.
  Result<void> Restart(std::string_view why) override;

  // The address of the last successful start; empty after Stop.
  std::string currentUrl() const override;
  // Stops every browser of this profile, whoever started it.
  void killStale() override;
  // The process id of the last browser started, 0 when none.
  long browserPid() const;

  const std::string Path;        // executable: a full path or a name found through PATH
  const std::string ProfileDir;  // profile folder; also the mark of the player's browsers

  // How often and how far apart EnsureRunning looks for an old browser to
  // vanish after stopping it.
  int vanishChecks = 10;
  std::chrono::milliseconds vanishInterval{300};
  // How long a browser of this player gets to exit before it is killed.
  std::chrono::milliseconds stopGrace{2000};

private:
  // The executable found and the profile folder made; the executable's path.
  Result<std::string> prepare();
  // With operation_ held.
  void stopLocked();
  // Stops whatever runs of this profile and starts the browser on address
  // for a screen of this size (none: unknown). With operation_ held.
  Result<void> restartLocked(const std::string& exe, const std::string& address,
                             std::optional<std::pair<int, int>> screen);

  std::shared_ptr<KioskHost> host_;
  // One operation (start, restart, stop) at a time, held through its slow
  // steps: waiting for a browser to go, asking the screen's size. Only
  // operations change the fields below, so an operation reads them freely
  // and takes lock to change them.
  std::mutex operation_;
  // Guards the fields below for readers outside an operation (currentUrl,
  // browserPid), which must never wait for an operation's slow steps.
  mutable std::mutex lock;
  std::unique_ptr<BrowserProcess> cmd;
  std::string url;
  // The screen size the last browser was started for; none when it was
  // started before the size could be told. Kept over a stop, as the best
  // guess for the next start when the screen cannot be asked just then.
  std::optional<std::pair<int, int>> startedFor;
};

// The renderer the configuration asks for: the kiosk browser ("chromium",
// its profile in the cache folder) or the console.
std::unique_ptr<Renderer> makeRenderer(const std::string& kind, const std::string& browserPath,
                                       const std::string& cacheDir);

}  // namespace ostrel
