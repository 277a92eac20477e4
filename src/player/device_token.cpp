// The device token: pairing by code or installation code, renewal and
// invalidation.
#include "api/api_error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "player/player.hpp"
#include "player/shell_state.hpp"

namespace ostrel {

using namespace std::chrono_literals;

namespace {
const ApiError* apiErrorOf(const Error& e) { return e.find<ApiError>(); }
}  // namespace

bool Player::tokenExpired(const std::string& expiresAt) const {
  TimePoint t = parseTime(expiresAt);
  if (isZero(t)) return false;
  // The margin goes on the current time: taken off an expiry near the clock's
  // far past it would wrap round into the far future.
  return now() + 2min > t;
}

bool Player::pairCodeExpired(const std::string& expiresAt) const {
  TimePoint t = parseTime(expiresAt);
  if (isZero(t)) return true;
  return now() + 30s > t;
}

bool Player::tokenNeedsRenewal(const std::string& expiresAt) const {
  TimePoint t = parseTime(expiresAt);
  if (isZero(t)) return false;
  return t < now() + std::chrono::hours(24 * 7);
}

std::pair<std::string, std::string> Player::getToken() const {
  std::lock_guard lk(lock);
  return {cfg.token, cfg.tokenExpiresAt};
}

bool Player::hasUsableToken() const { return usableToken().has_value(); }

std::optional<std::string> Player::usableToken() const {
  auto [token, exp] = getToken();
  if (token.empty() || tokenExpired(exp)) return std::nullopt;
  return token;
}

void Player::ensureToken(const Context& ctx) {
  {
    std::lock_guard lk(lock);
    if (!cfg.token.empty() && !tokenExpired(cfg.tokenExpiresAt)) return;
    if (pairingInProgress) return;
    pairingInProgress = true;
  }
  auto r = pairingFlow(ctx);
  if (!r && !isCancellation(r.error())) say("pairing error: {}", r.error().message());
  std::lock_guard lk(lock);
  pairingInProgress = false;
}

Result<void> Player::pairingFlow(const Context& ctx) {
  auto wait = [&](std::chrono::nanoseconds d) { return sleepCtx(ctx, d); };
  while (!ctx.done()) {
    std::string expiresAt, deviceId, deviceName, platformName, installationCode;
    bool haveCode;
    {
      std::lock_guard lk(lock);
      expiresAt = cfg.pairingExpiresAt;
      deviceId = cfg.deviceId;
      deviceName = cfg.deviceName;
      platformName = cfg.platform;
      installationCode = cfg.installationCode;
      haveCode = !cfg.pairingCode.empty();
    }
    if (!haveCode || pairCodeExpired(expiresAt)) {
      auto req = client->PairRequest(deviceId, deviceName, platformName, installationCode);
      if (!req) {
        const ApiError* ae = apiErrorOf(req.error());
        if (!installationCode.empty() && ae && (ae->Status == 400 || ae->Status == 409)) {
          updateConfig([](Config& c) { c.installationCode.clear(); });
          (void)saveConfig();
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
      updateConfig([&](Config& c) {
        c.pairingCode = req->pairingCode;
        c.pairingExpiresAt = req->expiresAt;
        c.pairingSecret = req->requestSecret;
      });
      (void)saveConfig();
      say("Pairing code: {} (expires {})", req->pairingCode, req->expiresAt);
    }

    std::string code, codeExpiry, secret;
    {
      std::lock_guard lk(lock);
      code = cfg.pairingCode;
      codeExpiry = cfg.pairingExpiresAt;
      secret = cfg.pairingSecret;
    }
    PlaylistShell shell;
    shell.pairing = PairingShellState{code, codeExpiry};
    writeShellState(shell);

    auto clearTriple = [](Config& c) {
      c.pairingCode.clear();
      c.pairingExpiresAt.clear();
      c.pairingSecret.clear();
    };
    auto st = client->PairStatus(code, deviceId, secret);
    if (!st) {
      if (isAuthError(st.error())) {
        updateConfig(clearTriple);
        (void)saveConfig();
      }
      say("pair status error: {}", st.error().message());
      if (auto w = wait(5s); !w) return w;
      continue;
    }
    std::string status = toLower(st->status);
    if (status == "approved") {
      updateConfig([&](Config& c) {
        c.token = st->token;
        c.tokenExpiresAt = st->expiresAt;
        clearTriple(c);
        c.installationCode.clear();
      });
      say("Device paired. Plan: {}", st->plan);
      PlaylistShell connected;
      connected.message = "Connected. Loading content...";
      writeShellState(connected);
      return saveConfig();
    }
    if (status == "expired") {
      updateConfig(clearTriple);
      (void)saveConfig();
    }
    if (auto w = wait(15s); !w) return w;
  }
  return fail(*ctx.err());
}

void Player::renewTokenIfNeeded() {
  auto [token, exp] = getToken();
  if (token.empty() || tokenExpired(exp) || !tokenNeedsRenewal(exp)) return;
  {
    std::lock_guard lk(lock);
    TimePoint t = now();
    if (refreshUnsupported || (!isZero(lastRenewAttempt) && t - lastRenewAttempt < 1h)) return;
    lastRenewAttempt = t;
  }
  auto r = client->RefreshToken(token);
  if (!r) {
    const ApiError* ae = apiErrorOf(r.error());
    if (ae && (ae->Status == 404 || ae->Status == 405)) {
      {
        std::lock_guard lk(lock);
        refreshUnsupported = true;
      }
      say("token refresh not supported by this API; disabling until restart");
    } else if (isAuthError(r.error())) {
      invalidateToken("token refresh auth failed");
    } else {
      say("token refresh error: {}", r.error().message());
    }
    return;
  }
  updateConfig([&](Config& c) {
    c.token = r->token;
    c.tokenExpiresAt = r->expiresAt;
  });
  (void)saveConfig();
  say("device token renewed (expires {})", r->expiresAt);
}

void Player::invalidateToken(const std::string& reason) {
  updateConfig([](Config& c) {
    c.token.clear();
    c.tokenExpiresAt.clear();
  });
  (void)saveConfig();
  say("token cleared: {}", reason);
}

}  // namespace ostrel
