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
#include "base/service.hpp"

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
  // Starts asking, beside the caller, what the next start will need to know
  // (the screen's size), so that the start does not wait for the answer.
  virtual void lookAhead() {}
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
  // Stops every browser of this profile, whoever started it. When it finds
  // none, the next operation does not look again unless a browser of ours
  // is about.
  void killStale() override;
  // Asks the screen's size on a task of its own; the next operation takes
  // that answer instead of asking.
  void lookAhead() override;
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
  // What was learned ahead of an operation, for it alone: what the sweep
  // for stale browsers found (false: none), and the look-ahead's answer.
  struct Ahead {
    std::optional<bool> swept;
    std::optional<std::optional<std::pair<int, int>>> screen;
  };
  // Takes (and so forgets) what was learned ahead, the look-ahead's task
  // joined. With operation_ held.
  Ahead takeAhead();
  // Stops whatever runs of this profile, looking for it unless a sweep just
  // before (swept) found none; false when nothing was found that may take a
  // moment to go. With operation_ held.
  bool stopLocked(std::optional<bool> swept);
  // Stops whatever runs of this profile and starts the browser on address
  // for a screen of this size (none: unknown). With operation_ held.
  Result<void> restartLocked(const std::string& exe, const std::string& address,
                             std::optional<std::pair<int, int>> screen, std::optional<bool> swept);

  std::shared_ptr<KioskHost> host_;
  // The look-ahead's answer, written by its task; an operation joins the
  // task before it reads the answer. The task goes before the answer does.
  bool aheadAsked_ = false;
  std::optional<std::pair<int, int>> aheadScreen_;
  TaskGroup ahead_;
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
  // What the last sweep for stale browsers found (false: none); the next
  // operation takes it.
  std::optional<bool> swept_;
};

// The renderer the configuration asks for: the kiosk browser ("chromium",
// its profile in the cache folder) or the console.
std::unique_ptr<Renderer> makeRenderer(const std::string& kind, const std::string& browserPath,
                                       const std::string& cacheDir);

}  // namespace ostrel
