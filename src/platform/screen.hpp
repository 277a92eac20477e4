#pragma once
// The size of an X server's screen, as xrandr reports it, within a time
// limit: a server that takes the connection and never answers (stopped, or
// hung) costs one limit, never a caller that waits for ever, and is then
// left alone for a while rather than asked again by every caller.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "platform/command_runner.hpp"

namespace ostrel::platform {

// Width and height in pixels.
using ScreenSize = std::pair<int, int>;

// How long a query waits for the X server.
inline constexpr std::chrono::milliseconds kScreenQueryLimit{3000};
// How long a display whose server did not answer in time is not asked again.
inline constexpr std::chrono::minutes kSilentScreenPause{1};

// The current size from xrandr's screen line ("Screen 0: minimum 8 x 8,
// current 1920 x 1080, maximum 32767 x 32767"); none without one, and for
// sizes no screen has (zero, negative, beyond 32768).
std::optional<ScreenSize> parseXrandrScreen(std::string_view output);

class XScreenQuery {
public:
  XScreenQuery(CommandRunner& runner, const Clock& clock) : runner_(runner), clock_(clock) {}

  // The size of the screen that display names (":0", ":0.1", "host:0").
  // None at once when display is empty or no server is there. None after
  // limit when the server does not answer, said in one line; that display
  // then answers none at once for kSilentScreenPause.
  std::optional<ScreenSize> size(const std::string& display, std::chrono::milliseconds limit = kScreenQueryLimit);

private:
  CommandRunner& runner_;
  const Clock& clock_;
  std::mutex mu_;
  std::map<std::string, SteadyTime> silentUntil_;
};

// The query of the whole process: the machine's own xrandr, the system clock.
std::optional<ScreenSize> xScreenSize(const std::string& display, std::chrono::milliseconds limit = kScreenQueryLimit);

}  // namespace ostrel::platform
