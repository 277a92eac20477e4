#pragma once
// What device management needs from the player that runs it: the device
// token and the screen's test window. A running player joins its token
// keeper and its screen into one (JoinedDeviceHost); tests give a fake.
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"

namespace ostrel {

class DeviceHost {
public:
  virtual ~DeviceHost() = default;
  // Makes sure a token exists: pairs when none is held and no pairing is
  // under way, and returns at once when one is.
  virtual void ensureToken(const Context& ctx) = 0;
  virtual void renewTokenIfNeeded() = 0;
  // The token when it is set and not expired (counted two minutes early).
  virtual std::optional<std::string> usableToken() const = 0;
  // Clears and saves the token; the loops pair again at their next tick.
  // rejected: the token the service refused; when the device holds another
  // one by now (it paired again while the request was under way), that one
  // stays.
  virtual void invalidateToken(const std::string& reason, const std::string& rejected = {}) = 0;
  // Puts one page on the screen until `until`: the test window is set and the
  // shell shows only this item.
  virtual void showTakeover(TimePoint until, const std::string& id, const std::string& url,
                            int64_t durationSeconds) = 0;
};

// The device token as device management uses it.
class TokenKeeper {
public:
  virtual ~TokenKeeper() = default;
  virtual void ensureToken(const Context& ctx) = 0;
  virtual void renewTokenIfNeeded() = 0;
  virtual std::optional<std::string> usableToken() const = 0;
  // See DeviceHost::invalidateToken.
  virtual void invalidateToken(const std::string& reason, const std::string& rejected = {}) = 0;
};

// The screen as device management borrows it for a while.
class TakeoverScreen {
public:
  virtual ~TakeoverScreen() = default;
  // Until `until`, the playlist does not replace what is on the shell page.
  virtual void openTestWindow(TimePoint until) = 0;
  // The shell page shows this one item and nothing else.
  virtual void showOnly(const std::string& id, const std::string& url, int64_t durationSeconds) = 0;
};

// The host of a running player: its token keeper and its screen.
class JoinedDeviceHost final : public DeviceHost {
public:
  JoinedDeviceHost(TokenKeeper& token, TakeoverScreen& screen) : token_(token), screen_(screen) {}
  void ensureToken(const Context& ctx) override;
  void renewTokenIfNeeded() override;
  std::optional<std::string> usableToken() const override;
  void invalidateToken(const std::string& reason, const std::string& rejected = {}) override;
  // The window opens before the page is written: a playlist cycle that
  // comes in between then leaves the page alone.
  void showTakeover(TimePoint until, const std::string& id, const std::string& url,
                    int64_t durationSeconds) override;

private:
  TokenKeeper& token_;
  TakeoverScreen& screen_;
};

}  // namespace ostrel
