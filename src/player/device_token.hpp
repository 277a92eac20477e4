#pragma once
// The device token: pairing by code or installation code, renewal and
// invalidation. The token lives in the configuration record, which this
// component saves whenever it changes the token or the pairing fields.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "api/client.hpp"
#include "base/context.hpp"
#include "config/config_store.hpp"
#include "device/host.hpp"
#include "player/shell_state.hpp"

namespace ostrel {

// Where a request gets its token.
class TokenSource {
public:
  virtual ~TokenSource() = default;
  // The token when it is usable (not empty, not about to expire), read once:
  // checking and then reading again could send a token cleared in between.
  virtual std::optional<std::string> usableToken() const = 0;
};

class DeviceToken final : public TokenSource, public TokenKeeper {
public:
  DeviceToken(ConfigStore& config, const ApiClient& client, const ShellStateWriter& shell, const Clock& clock);

  std::pair<std::string, std::string> getToken() const;  // token, expiry
  std::optional<std::string> usableToken() const override;
  bool hasUsableToken() const { return usableToken().has_value(); }

  // Returns at once with a usable token or while another task pairs;
  // otherwise runs the pairing flow until it succeeds or ctx ends.
  void ensureToken(const Context& ctx) override;
  Result<void> pairingFlow(const Context& ctx);
  // Renews a token within 7 days of its expiry, at most once an hour.
  void renewTokenIfNeeded() override;
  void invalidateToken(const std::string& reason, const std::string& rejected = {}) override;

  bool tokenExpired(const std::string& expiresAt) const;
  bool pairCodeExpired(const std::string& expiresAt) const;
  bool tokenNeedsRenewal(const std::string& expiresAt) const;

  bool pairingInProgress() const;
  // Set once the service answered that it has no token refresh.
  bool refreshUnsupported() const;

private:
  ConfigStore& config_;
  const ApiClient& client_;
  const ShellStateWriter& shell_;
  const Clock& clock_;
  mutable std::mutex mu_;
  bool pairingInProgress_ = false;
  TimePoint lastRenewAttempt_{};
  bool refreshUnsupported_ = false;
};

}  // namespace ostrel
