#pragma once
// AI-trigger overrides: when one of the service's AI triggers fires for this
// screen, the service names a layout that takes the screen over for a while.
// A loop asks for the active override every 1.5 seconds, puts its layout
// alone on the shell page while it lasts, and hands the screen back to the
// playlist as soon as the service reports none.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/client.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/service.hpp"
#include "device/host.hpp"

namespace ostrel::vision {

inline constexpr Duration kAiTriggerPeriod = std::chrono::milliseconds(1500);
// The longest an override holds the screen without being reported again.
inline constexpr int64_t kMaxOverrideHoldSeconds = 3600;
// The shell item's display time: long enough that the shell page never
// rotates away from, or reloads, the single item while the override lasts.
inline constexpr int64_t kOverrideItemSeconds = 86400;

// The time during which an override owns the screen, and its layout. The
// override loop opens, extends and closes it; playback reads it to leave the
// shell page alone meanwhile.
class OverrideWindow {
public:
  explicit OverrideWindow(const Clock& clock) : clock_(clock) {}
  OverrideWindow(const OverrideWindow&) = delete;
  OverrideWindow& operator=(const OverrideWindow&) = delete;

  // True while the window's end is set and not yet reached.
  bool active() const;
  // Sets the window to end at `until` for this layout. Answers whether this
  // layout was on screen already: the same layout, in a window still open
  // at `now`.
  bool extend(const std::string& layoutId, TimePoint now, TimePoint until);
  // Clears the window; answers whether it was open.
  bool close();

  TimePoint until() const;
  std::string layout() const;

private:
  const Clock& clock_;
  mutable std::mutex mu_;
  TimePoint until_{};
  std::string layout_;
};

// How long an override holds the screen, in whole seconds: the time left
// until expiresAt rounded up, or the layout's own display time when
// expiresAt is empty; at most kMaxOverrideHoldSeconds. None when expiresAt
// cannot be read or has passed: such an override is not shown.
std::optional<int64_t> overrideHoldSeconds(const std::string& expiresAt, int64_t layoutSeconds, TimePoint now);

// A layout made ready as a page in the cache.
struct OverridePage {
  std::string path;     // the page file
  int64_t seconds = 0;  // the layout's display time (its pages' sum, 10 s at least)
};

struct AiTriggerDeps {
  const ApiClient& client;
  // The device token: read at each tick, cleared when the service rejects it.
  TokenKeeper& token;
  OverrideWindow& window;
  const Clock& clock;
  // Fetches the layout and its media into the cache and writes its page.
  std::function<Result<OverridePage>(const std::string& layoutId)> prepareLayout;
  // Puts this one item alone on the shell page.
  std::function<void(const std::string& id, const std::string& url, int64_t durationSeconds)> showOnly;
  // Wakes the playback loop for a cycle at once, without waiting.
  std::function<void()> wakePlayback;
  // The player's output when empty.
  std::function<void(const std::string&)> say;
};

class AiTriggers {
public:
  explicit AiTriggers(AiTriggerDeps deps);

  // One poll of the active override.
  void tick();
  // Polls every 1.5 seconds until ctx ends.
  void aiTriggerLoop(const Context& ctx);
  std::unique_ptr<Service> service();

private:
  void print(const std::string& line) const;

  AiTriggerDeps d_;
};

}  // namespace ostrel::vision
