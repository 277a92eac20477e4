// The device token: pairing by code or installation code, renewal and
// invalidation.
#include "player/device_token.hpp"

#include "api/api_error.hpp"
#include "base/log.hpp"
#include "base/storage_notice.hpp"
#include "base/text.hpp"

namespace ostrel {

using namespace std::chrono_literals;

namespace {
const ApiError* apiErrorOf(const Error& e) { return e.find<ApiError>(); }
}  // namespace

DeviceToken::DeviceToken(ConfigStore& config, const ApiClient& client, const ShellStateWriter& shell,
                         const Clock& clock)
    : config_(config), client_(client), shell_(shell), clock_(clock) {}

bool DeviceToken::tokenExpired(const std::string& expiresAt) const {
  TimePoint t = parseTime(expiresAt);
  if (isZero(t)) return false;
  // The margin goes on the current time: taken off an expiry near the clock's
  // far past it would wrap round into the far future.
  return clock_.now() + 2min > t;
}

bool DeviceToken::pairCodeExpired(const std::string& expiresAt) const {
  TimePoint t = parseTime(expiresAt);
  if (isZero(t)) return true;
  return clock_.now() + 30s > t;
}

bool DeviceToken::tokenNeedsRenewal(const std::string& expiresAt) const {
  TimePoint t = parseTime(expiresAt);
  if (isZero(t)) return false;
  return t < clock_.now() + std::chrono::hours(24 * 7);
}

std::pair<std::string, std::string> DeviceToken::getToken() const {
  Config c = config_.snapshot();
  return {c.token, c.tokenExpiresAt};
}

bool DeviceToken::pairingInProgress() const {
  std::lock_guard lk(mu_);
  return pairingInProgress_;
}

bool DeviceToken::refreshUnsupported() const {
  std::lock_guard lk(mu_);
  return refreshUnsupported_;
}

std::optional<std::string> DeviceToken::usableToken() const {
  auto [token, exp] = getToken();
  if (token.empty() || tokenExpired(exp)) return std::nullopt;
  return token;
}

void DeviceToken::ensureToken(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (usableToken()) return;
    if (pairingInProgress_) return;
    pairingInProgress_ = true;
  }
  auto r = pairingFlow(ctx);
  // A full disk has been reported once already (the token is held in
  // memory and saved once there is room).
  if (!r && !isCancellation(r.error()) && !isNoSpace(r.error())) say("pairing error: {}", r.error().message());
  std::lock_guard lk(mu_);
  pairingInProgress_ = false;
}

Result<void> DeviceToken::pairingFlow(const Context& ctx) {
  auto wait = [&](Duration d) { return ctx.sleep(d); };
  while (!ctx.done()) {
    std::string expiresAt, deviceId, deviceName, platformName, installationCode;
    bool haveCode;
    {
      Config c = config_.snapshot();
      expiresAt = c.pairingExpiresAt;
      deviceId = c.deviceId;
      deviceName = c.deviceName;
      platformName = c.platform;
      installationCode = c.installationCode;
      haveCode = !c.pairingCode.empty();
    }
    if (!haveCode || pairCodeExpired(expiresAt)) {
      auto req = client_.PairRequest(deviceId, deviceName, platformName, installationCode);
      if (!req) {
        const ApiError* ae = apiErrorOf(req.error());
        if (!installationCode.empty() && ae && (ae->Status == 400 || ae->Status == 409)) {
          config_.update([](Config& c) { c.installationCode.clear(); });
          (void)config_.save();
          say("installation code was not accepted; continuing with secure standard pairing");
          continue;
        }
        if (ae && ae->Status == 409) {
          say("device already paired; waiting for admin revoke");
          if (auto w = wait(10s); !w) return w;
          continue;
        }
        say("pair request error: {}", req.error().message());
        if (auto w = wait(5s); !w) return w;
        continue;
      }
      config_.update([&](Config& c) {
        c.pairingCode = req->pairingCode;
        c.pairingExpiresAt = req->expiresAt;
        c.pairingSecret = req->requestSecret;
      });
      (void)config_.save();
      say("Pairing code: {} (expires {})", req->pairingCode, req->expiresAt);
    }

    std::string code, codeExpiry, secret;
    {
      Config c = config_.snapshot();
      code = c.pairingCode;
      codeExpiry = c.pairingExpiresAt;
      secret = c.pairingSecret;
    }
    PlaylistShell shell;
    shell.pairing = PairingShellState{code, codeExpiry};
    shell_.write(shell);

    auto clearTriple = [](Config& c) {
      c.pairingCode.clear();
      c.pairingExpiresAt.clear();
      c.pairingSecret.clear();
    };
    auto st = client_.PairStatus(code, deviceId, secret);
    if (!st) {
      if (isAuthError(st.error())) {
        config_.update(clearTriple);
        (void)config_.save();
      }
      say("pair status error: {}", st.error().message());
      if (auto w = wait(5s); !w) return w;
      continue;
    }
    std::string status = toLower(st->status);
    if (status == "approved") {
      config_.update([&](Config& c) {
        c.token = st->token;
        c.tokenExpiresAt = st->expiresAt;
        clearTriple(c);
        c.installationCode.clear();
      });
      say("Device paired. Plan: {}", st->plan);
      PlaylistShell connected;
      connected.message = "Connected. Loading content...";
      shell_.write(connected);
      return config_.save();
    }
    if (status == "expired") {
      config_.update(clearTriple);
      (void)config_.save();
    }
    if (auto w = wait(15s); !w) return w;
  }
  return fail(*ctx.err());
}

void DeviceToken::renewTokenIfNeeded() {
  auto [token, exp] = getToken();
  if (token.empty() || tokenExpired(exp) || !tokenNeedsRenewal(exp)) return;
  {
    std::lock_guard lk(mu_);
    TimePoint t = clock_.now();
    if (refreshUnsupported_ || (!isZero(lastRenewAttempt_) && t - lastRenewAttempt_ < 1h)) return;
    lastRenewAttempt_ = t;
  }
  auto r = client_.RefreshToken(token);
  if (!r) {
    const ApiError* ae = apiErrorOf(r.error());
    if (ae && (ae->Status == 404 || ae->Status == 405)) {
      {
        std::lock_guard lk(mu_);
        refreshUnsupported_ = true;
      }
      say("token refresh not supported by this API; disabling until restart");
    } else if (isAuthError(r.error())) {
      invalidateToken("token refresh auth failed");
    } else {
      say("token refresh error: {}", r.error().message());
    }
    return;
  }
  config_.update([&](Config& c) {
    c.token = r->token;
    c.tokenExpiresAt = r->expiresAt;
  });
  (void)config_.save();
  say("device token renewed (expires {})", r->expiresAt);
}

void DeviceToken::invalidateToken(const std::string& reason, const std::string& rejected) {
  // A request sent with the old token can be refused after pairing has
  // brought a new one: that refusal says nothing about the new token.
  bool cleared = false;
  config_.update([&](Config& c) {
    if (!rejected.empty() && c.token != rejected) return;
    cleared = !c.token.empty() || !c.tokenExpiresAt.empty() || rejected.empty();
    c.token.clear();
    c.tokenExpiresAt.clear();
  });
  if (!cleared) return;
  (void)config_.save();
  say("token cleared: {}", reason);
}

}  // namespace ostrel
