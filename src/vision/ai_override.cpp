#include "vision/ai_override.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "api/api_error.hpp"
#include "base/file_url.hpp"
#include "base/log.hpp"
#include "base/timefmt.hpp"

namespace ostrel::vision {

bool OverrideWindow::active() const {
  const TimePoint now = clock_.now();
  std::lock_guard lk(mu_);
  return !isZero(until_) && now < until_;
}

bool OverrideWindow::extend(const std::string& layoutId, TimePoint now, TimePoint until) {
  std::lock_guard lk(mu_);
  const bool shown = layout_ == layoutId && !isZero(until_) && now < until_;
  until_ = until;
  layout_ = layoutId;
  return shown;
}

bool OverrideWindow::close() {
  const TimePoint now = clock_.now();
  std::lock_guard lk(mu_);
  const bool open = !isZero(until_) && now < until_;
  until_ = TimePoint{};
  layout_.clear();
  return open;
}

TimePoint OverrideWindow::until() const {
  std::lock_guard lk(mu_);
  return until_;
}

std::string OverrideWindow::layout() const {
  std::lock_guard lk(mu_);
  return layout_;
}

std::optional<int64_t> overrideHoldSeconds(const std::string& expiresAt, int64_t layoutSeconds, TimePoint now) {
  constexpr auto kMaxHold = std::chrono::seconds(kMaxOverrideHoldSeconds);
  if (expiresAt.empty()) return std::min(layoutSeconds, kMaxOverrideHoldSeconds);
  const auto expires = parseRfc3339(expiresAt);
  if (!expires) return std::nullopt;
  // Compared before subtracting: a time far in the past or future must not
  // overflow the difference.
  if (*expires <= now) return std::nullopt;
  if (*expires - now >= kMaxHold) return kMaxOverrideHoldSeconds;
  return std::chrono::ceil<std::chrono::seconds>(*expires - now).count();
}

AiTriggers::AiTriggers(AiTriggerDeps deps) : d_(std::move(deps)) {}

void AiTriggers::print(const std::string& line) const {
  if (d_.say) {
    d_.say(line);
  } else {
    printLine(line);
  }
}

void AiTriggers::tick() {
  const auto token = d_.token.usableToken();
  if (!token) return;
  auto reply = d_.client.GetActiveOverride(*token);
  if (!reply) {
    // Other failures say nothing: the next poll is a moment away.
    if (isAuthError(reply.error())) d_.token.invalidateToken("ai-trigger poll auth failed", *token);
    return;
  }
  const std::optional<ActiveOverride>& found = *reply;
  if (!found || found->layoutId.empty()) {
    // The playlist comes back at once rather than at its next cycle.
    if (d_.window.close() && d_.wakePlayback) d_.wakePlayback();
    return;
  }
  const ActiveOverride& o = *found;
  auto page = d_.prepareLayout(o.layoutId);
  if (!page) {
    if (isAuthError(page.error())) d_.token.invalidateToken("ai-trigger layout auth failed", *token);
    print(fmt::format("ai-trigger: prepare override layout error: {}", page.error().message()));
    return;
  }
  const TimePoint now = d_.clock.now();
  const auto hold = overrideHoldSeconds(o.expiresAt, page->seconds, now);
  if (!hold) return;
  // A continuing override keeps extending its window; its page is written
  // only when it is new on screen.
  if (d_.window.extend(o.layoutId, now, now + std::chrono::seconds(*hold))) return;
  d_.showOnly("ai-override-" + o.triggerId, fileUrl(page->path), kOverrideItemSeconds);
  print(fmt::format("ai-trigger: showing override layout {} for {}s", o.layoutId, *hold));
}

void AiTriggers::aiTriggerLoop(const Context& ctx) {
  runPeriodic(ctx, "ai-trigger", kAiTriggerPeriod, [this] { tick(); });
}

std::unique_ptr<Service> AiTriggers::service() {
  return makeService("ai-trigger", [this](const Context& ctx) { aiTriggerLoop(ctx); });
}

}  // namespace ostrel::vision
