#pragma once
// The device registry: the devices that paired, the tokens they hold (as
// hashes), pairing requests and installation codes. One lock guards it all;
// every member takes it, none calls out while holding it.
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "util.hpp"

namespace ostrel::service {

struct RegistryOptions {
  bool autoApprove = false;
  std::chrono::seconds tokenTtl{30 * 24 * 3600};  // 0: tokens never expire
  std::chrono::seconds codeTtl{600};
  std::chrono::seconds onlineWindow{90};
  std::string tenantId = "local";
  std::string plan = "local";
};

class DeviceRegistry {
public:
  explicit DeviceRegistry(RegistryOptions options) : opt_(std::move(options)) {}

  // What a device sends to ask for a pairing code.
  struct PairingAsk {
    std::string deviceId;       // trimmed, not empty
    std::string deviceName;     // trimmed
    std::string platform;       // trimmed
    std::string installCode;    // upper case, "" when none
    std::string remoteAddress;
  };
  // The reply to a pairing request: pairingCode, expiresAt, requestSecret,
  // preauthorised.
  std::expected<Json, Refusal> requestPairing(const PairingAsk& ask, TimePoint now);
  // The reply to a device polling its code. changed: a token was minted (the
  // state wants saving).
  std::expected<Json, Refusal> pairingStatus(const std::string& deviceId, const std::string& code,
                                             const std::string& secret, TimePoint now, bool& changed);

  // The device id of a valid token; notes the device as seen from
  // remoteAddress.
  std::expected<std::string, Refusal> authenticate(const std::string& token, const std::string& remoteAddress,
                                                   TimePoint now);
  // A fresh token for the device: token, deviceId, plan, expiresAt. The old
  // one stays valid until its own expiry.
  Json refreshToken(const std::string& deviceId, TimePoint now);

  void noteHeartbeat(const std::string& deviceId, TimePoint at);
  // For heartbeats read back from the record files: keeps the newer time.
  void noteEarlierHeartbeat(const std::string& deviceId, TimePoint at);
  void noteVersion(const std::string& deviceId, const std::string& version);

  // What a device plays: its playlist choice ("" the default, "none", or an
  // id) and whether its player is enabled.
  struct Playback {
    std::string playlistId;
    bool playerEnabled = true;
  };
  Playback playback(const std::string& deviceId);

  bool contains(const std::string& deviceId) const;
  size_t size() const;
  // Paired (not revoked) devices, by id.
  std::vector<std::string> pairedIds() const;
  // Pairing codes waiting for an approval.
  size_t pendingCodes(TimePoint now) const;

  // A device as the admin interface shows it, without its pending commands
  // (which the command queue counts); none when unknown.
  std::optional<Json> deviceJson(const std::string& deviceId, TimePoint now) const;
  std::vector<Json> devicesJson(TimePoint now) const;
  Json pairingJson(TimePoint now) const;

  // Approves or rejects a pending code: {"approved"|"rejected": true, deviceId}.
  std::expected<Json, Refusal> decide(const std::string& code, bool approve, TimePoint now);
  // Retires the device's tokens and approved codes; the device stays listed.
  // False when unknown.
  bool revoke(const std::string& deviceId);
  // Applies playerEnabled, name and playlistId from body; playlistKnown
  // checks a playlist id. The device as deviceJson shows it.
  std::expected<Json, Refusal> update(const std::string& deviceId, const Json& body, TimePoint now,
                                      const std::function<bool(const std::string&)>& playlistKnown);
  // Forgets the device and its tokens. False when unknown.
  bool remove(const std::string& deviceId);

  // Installation codes (upper case).
  void addInstallCode(const std::string& code, int maxUses);
  // A code given on the command line: kept as it is when already known.
  void keepInstallCode(const std::string& code);
  bool removeInstallCode(const std::string& code);
  Json installCodesJson() const;

  // The registry's part of the state file: devices, tokens, installCodes.
  // Tokens that expired a day ago are dropped first.
  void saveTo(Json& state, TimePoint now);
  void loadFrom(const Json& state);

private:
  struct Token {
    std::string hash;  // SHA-256 of the token; the token itself is never kept
    std::string deviceId;
    std::string last4;
    TimePoint issuedAt;
    TimePoint expiresAt;  // zero: never
    bool revoked = false;
  };
  struct Device {
    std::string id;
    std::string name;
    std::string platform;
    std::string status = "paired";  // "paired" or "revoked"
    TimePoint pairedAt;
    TimePoint lastSeenAt;        // any authenticated call
    TimePoint lastHeartbeatAt;   // heartbeats only: what "online" is judged by
    std::string lastAddress;
    std::string pairedBy;     // "approval", "auto-approve", "installation code"
    bool playerEnabled = true;
    // "" follows the default playlist; "none" has no playlist; else a playlist id.
    std::string playlistId;
    std::string lastVersion;  // from health reports and update checks
  };
  struct PairRequest {
    std::string code;
    std::string secretHash;
    std::string deviceId;
    std::string deviceName;
    std::string platform;
    std::string remoteAddress;
    TimePoint createdAt;
    TimePoint expiresAt;
    std::string status = "pending";  // pending, approved, superseded
    TimePoint approvedAt;
    std::string approvedBy;
    std::string issuedTokenHash;  // token minted by the latest approved poll
  };
  struct InstallCode {
    std::string code;
    int maxUses = 0;  // 0: unlimited
    int uses = 0;
  };

  // Under mu_.
  std::string issueToken(const std::string& deviceId, TimePoint now);
  void revokeDevice(const std::string& deviceId);
  bool hasLiveToken(const std::string& deviceId, TimePoint now) const;
  void approve(PairRequest& p, const std::string& by, TimePoint now);
  Json deviceJsonOf(const Device& d, TimePoint now) const;
  Json pairRequestJson(const PairRequest& p, TimePoint now) const;

  const RegistryOptions opt_;
  mutable std::mutex mu_;
  std::map<std::string, Device> devices_;
  std::map<std::string, Token> tokens_;         // by hash
  std::map<std::string, PairRequest> pairing_;  // by code
  std::map<std::string, InstallCode> installCodes_;
};

// Installation codes as the admin interface shows them: the last four
// characters only.
std::string maskInstallCode(const std::string& code);

}  // namespace ostrel::service
