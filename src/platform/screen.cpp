#include "platform/screen.hpp"

#include <charconv>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"

namespace ostrel::platform {

namespace {

// A number at the start of s, and what follows it.
std::optional<int> leadingNumber(std::string_view& s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  s.remove_prefix(static_cast<size_t>(p - s.data()));
  return v;
}

}  // namespace

std::optional<ScreenSize> parseXrandrScreen(std::string_view output) {
  for (const auto& line : split(output, "\n")) {
    if (!startsWith(line, "Screen ")) continue;
    const size_t at = line.find(", current ");
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(line).substr(at + 10);
    const auto w = leadingNumber(rest);
    if (!w || !startsWith(rest, " x ")) return std::nullopt;
    rest.remove_prefix(3);
    const auto h = leadingNumber(rest);
    if (!h || !(rest.empty() || rest.front() == ',')) return std::nullopt;
    if (*w <= 0 || *h <= 0 || *w > 32768 || *h > 32768) return std::nullopt;
    return ScreenSize{*w, *h};
  }
  return std::nullopt;
}

std::optional<ScreenSize> XScreenQuery::size(const std::string& display, std::chrono::milliseconds limit) {
  if (display.empty()) return std::nullopt;
  {
    std::lock_guard lk(mu_);
    const SteadyTime now = clock_.steadyNow();
    std::erase_if(silentUntil_, [&](const auto& e) { return e.second <= now; });
    if (silentUntil_.contains(display)) return std::nullopt;
  }
  // --current: the size as the server has it, without making it probe the
  // monitors again (which some drivers answer slowly, or with a flicker).
  auto out = runner_.runWith({"xrandr", "-display", display, "--current"}, {.withStderr = false, .limit = limit});
  if (out) return parseXrandrScreen(*out);
  if (out.error().find<ToolTimedOut>() != nullptr) {
    {
      std::lock_guard lk(mu_);
      silentUntil_[display] = clock_.steadyNow() + kSilentScreenPause;
    }
    say("screen size: the X server at {} did not answer within {}", quote(display), formatDuration(limit));
  }
  return std::nullopt;
}

std::optional<ScreenSize> xScreenSize(const std::string& display, std::chrono::milliseconds limit) {
  static XScreenQuery query(systemRunner(), systemClock());
  return query.size(display, limit);
}

}  // namespace ostrel::platform
