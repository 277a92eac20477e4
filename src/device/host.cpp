#include "device/host.hpp"

namespace ostrel {

void JoinedDeviceHost::ensureToken(const Context& ctx) { token_.ensureToken(ctx); }
void JoinedDeviceHost::renewTokenIfNeeded() { token_.renewTokenIfNeeded(); }
std::optional<std::string> JoinedDeviceHost::usableToken() const { return token_.usableToken(); }
void JoinedDeviceHost::invalidateToken(const std::string& reason, const std::string& rejected) {
  token_.invalidateToken(reason, rejected);
}

void JoinedDeviceHost::showTakeover(TimePoint until, const std::string& id, const std::string& url,
                                    int64_t durationSeconds) {
  screen_.openTestWindow(until);
  screen_.showOnly(id, url, durationSeconds);
}

}  // namespace ostrel
