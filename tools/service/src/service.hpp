#pragma once
// The local management service: pairing, device tokens, playlists, layouts and
// media for the player, every report the player sends, commands queued by an
// administrator, and the admin interface. One Service answers every request;
// HttpServer threads call handle() concurrently.
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <variant>
#include <string>
#include <vector>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "content.hpp"

namespace ostrel::service {

struct ServiceOptions {
  std::filesystem::path contentDir;
  std::filesystem::path dataDir;
  std::vector<std::filesystem::path> mediaDirs;  // searched after contentDir/media
  bool autoApprove = false;
  std::chrono::seconds tokenTtl{30 * 24 * 3600};  // 0: tokens never expire
  std::chrono::seconds codeTtl{600};
  std::vector<std::string> installCodes;
  std::string adminKey;   // empty: admin routes are open to loopback peers only
  std::string publicUrl;  // base of media addresses; empty: taken from the request's Host
  std::string tenantId = "local";
  std::string plan = "local";
  size_t keepRecords = 500;  // per kind, in memory
};

class Service {
public:
  // Loads the saved state from the data folder (creating it when missing).
  static Result<std::unique_ptr<Service>> open(ServiceOptions options, const WallClock& clock = systemClock());

  ServerResponse handle(const ServerRequest& req);

  const ServiceOptions& options() const { return opt_; }
  ContentStore& content() { return content_; }

  // A record of something the player sent.
  struct Record {
    std::string id;
    std::string deviceId;
    std::string receivedAt;
    Json data;  // kind-specific
  };

private:
  Service(ServiceOptions options, const WallClock& clock);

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
    TimePoint lastSeenAt;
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
  struct Command {
    std::string id;
    std::string deviceId;
    std::string type;
    Json payload;
    std::string status = "PENDING";  // PENDING, ACKED, COMPLETED, FAILED
    TimePoint createdAt;
    TimePoint updatedAt;
    Json reports = Json::array();
  };
  struct RemoteSession {
    std::string id;
    std::string deviceId;
    TimePoint expiresAt;
    int tokensIssued = 0;
    std::string failure;
  };

  // Player side.
  ServerResponse pairRequest(const ServerRequest& req);
  ServerResponse pairStatus(const ServerRequest& req);
  ServerResponse devicePost(const ServerRequest& req, const std::string& deviceId);
  ServerResponse deviceGet(const ServerRequest& req, const std::string& deviceId);
  ServerResponse mediaFile(const ServerRequest& req);
  ServerResponse playlistReply(const ServerRequest& req, const std::string& deviceId);
  // The device id of a valid bearer token, or the 401 reply.
  std::variant<std::string, ServerResponse> authenticate(const ServerRequest& req);

  // Admin side.
  ServerResponse admin(const ServerRequest& req);
  bool adminAllowed(const ServerRequest& req, ServerResponse& denied) const;
  ServerResponse adminGet(const ServerRequest& req, const std::vector<std::string>& parts);
  ServerResponse adminWrite(const ServerRequest& req, const std::vector<std::string>& parts, const Json& body);

  // Under mu_.
  std::string issueTokenLocked(const std::string& deviceId, TimePoint now);
  void revokeDeviceLocked(const std::string& deviceId);
  bool deviceHasLiveTokenLocked(const std::string& deviceId, TimePoint now) const;
  Json deviceJsonLocked(const Device& d, TimePoint now) const;
  Json pairRequestJsonLocked(const PairRequest& p, TimePoint now) const;
  Json commandJson(const Command& c) const;
  std::vector<std::string> queueCommandLocked(const std::string& deviceId, bool all, const std::string& type,
                                              const Json& payload, TimePoint now);
  std::string approveLocked(PairRequest& p, const std::string& by, TimePoint now);

  // Records: appended to <kind>.jsonl in the data folder, kept in memory.
  void addRecord(const std::string& kind, Record r);
  Json listRecords(const std::string& kind, const ServerRequest& req) const;
  void loadRecords();

  // State file: devices, tokens (hashed), commands, settings.
  Json stateJsonLocked() const;
  void loadState(const Json& s);
  void save();

  std::string baseUrl(const ServerRequest& req) const;

  ServiceOptions opt_;
  const WallClock& clock_;
  ContentStore content_;

  mutable std::mutex mu_;
  std::map<std::string, Device> devices_;
  std::map<std::string, Token> tokens_;  // by hash
  std::map<std::string, PairRequest> pairing_;  // by code
  std::map<std::string, InstallCode> installCodes_;
  std::vector<Command> commands_;
  std::map<std::string, RemoteSession> remoteSessions_;
  Json updateManifest_;             // null: the default "no update" reply
  std::map<std::string, Json> overrides_;  // device id or "*" -> {"triggerId","layoutId","expiresAt"}
  std::map<std::string, Json> cameras_;    // device id or "*" -> list
  uint64_t seq_ = 0;
  uint64_t stateGen_ = 0;

  mutable std::mutex recordsMu_;
  std::map<std::string, std::deque<Record>> records_;
  std::mutex fileMu_;  // appends to the record files

  std::mutex saveMu_;
  uint64_t savedGen_ = 0;
};

}  // namespace ostrel::service
