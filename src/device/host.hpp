#pragma once
// What device management needs from the player that runs it: the device
// token and the screen's test window. The player implements it; tests give
// a fake.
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
  virtual void invalidateToken(const std::string& reason) = 0;
  // Puts one page on the screen until `until`: the test window is set and the
  // shell shows only this item.
  virtual void showTakeover(TimePoint until, const std::string& id, const std::string& url,
                            int64_t durationSeconds) = 0;
};

}  // namespace ostrel
