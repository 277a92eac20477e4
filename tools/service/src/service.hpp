#pragma once
// The local management service: pairing, device tokens, playlists, layouts,
// media and player builds for the player, every report the player sends,
// commands queued by an administrator, and the admin interface. One Service
// answers every request; HttpServer threads call handle() concurrently.
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "content.hpp"
#include "route.hpp"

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
  // Player builds offered to devices: <buildsDir>/<platform>/manifest.json and
  // the files it names. Empty: "builds" in dataDir.
  std::filesystem::path buildsDir;
  std::string tenantId = "local";
  std::string plan = "local";
  size_t keepRecords = 500;  // per kind, in memory
  // A device is online while its last heartbeat is at most this old: three of
  // the player's default 30-second heartbeat periods, so one lost beat does
  // not flip it.
  std::chrono::seconds onlineWindow{90};
};

class Service {
public:
  // Loads the saved state from the data folder (creating it when missing).
  static Result<std::unique_ptr<Service>> open(ServiceOptions options, const Clock& clock = systemClock());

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
  Service(ServiceOptions options, const Clock& clock);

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

  // Requests are dispatched by table: entryRoutes() hands each path to an area
  // (the admin page, pairing, media files, the device API, the admin API),
  // and the device and admin areas each walk a table of their own.
  using EntryRoute = Route<ServerResponse (Service::*)(const ServerRequest&)>;
  static std::span<const EntryRoute> entryRoutes();
  ServerResponse adminPage(const ServerRequest& req);
  ServerResponse health(const ServerRequest& req);

  // Pairing.
  ServerResponse pairRequest(const ServerRequest& req);
  ServerResponse pairStatus(const ServerRequest& req);

  // Media files, without a token (the player's downloader sends none).
  ServerResponse mediaFile(const ServerRequest& req);

  // Player builds: the files, without a token as from a CDN, and the manifest
  // published for a platform ("linux-amd64" or "windows-amd64"), read afresh
  // on every call because the release tool may publish at any time. None
  // when nothing usable is published; an unusable manifest is logged once
  // per fault.
  ServerResponse buildFile(const ServerRequest& req);
  std::optional<Json> publishedBuild(const std::string& platform);
  void noteBuildFault(const std::string& platform, const std::string& fault);

  // The device API: every route needs a device token.
  struct DeviceCall {
    const ServerRequest& req;
    const std::string& deviceId;
    const Json& body;  // POST: the JSON object sent; GET: {}
    const RouteArgs& args;
  };
  using DeviceRoute = Route<ServerResponse (Service::*)(const DeviceCall&)>;
  static std::span<const DeviceRoute> deviceRoutes();
  ServerResponse device(const ServerRequest& req);
  // The device id of a valid bearer token, or the 401 reply.
  std::variant<std::string, ServerResponse> authenticate(const ServerRequest& req);
  ServerResponse heartbeat(const DeviceCall& c);
  ServerResponse refreshToken(const DeviceCall& c);
  ServerResponse healthReport(const DeviceCall& c);
  ServerResponse playbackReport(const DeviceCall& c);
  ServerResponse logReport(const DeviceCall& c);
  ServerResponse screenshotReport(const DeviceCall& c);
  ServerResponse cameraSnapshotReport(const DeviceCall& c);
  ServerResponse imageReport(const DeviceCall& c, bool camera);
  ServerResponse commandReport(const DeviceCall& c);
  ServerResponse remoteSupportToken(const DeviceCall& c);
  ServerResponse remoteSupportFailure(const DeviceCall& c);
  ServerResponse remoteSupportOther(const DeviceCall& c);
  ServerResponse devicePlaylist(const DeviceCall& c);
  ServerResponse deviceLayout(const DeviceCall& c);
  ServerResponse deviceMedia(const DeviceCall& c);
  ServerResponse pendingCommands(const DeviceCall& c);
  ServerResponse updateManifest(const DeviceCall& c);
  ServerResponse activeOverride(const DeviceCall& c);
  ServerResponse deviceCameras(const DeviceCall& c);
  ServerResponse playlistReply(const ServerRequest& req, const std::string& deviceId);
  Record newRecord(const std::string& deviceId, TimePoint now) const;

  // The admin API.
  struct AdminCall {
    const ServerRequest& req;
    const std::vector<std::string>& segments;  // of the path, decoded; "admin" first
    const Json& body;  // writes: the JSON sent, {} when none; GET: {}
    const RouteArgs& args;
  };
  using AdminRoute = Route<ServerResponse (Service::*)(const AdminCall&)>;
  static std::span<const AdminRoute> adminRoutes();
  ServerResponse admin(const ServerRequest& req);
  bool adminAllowed(const ServerRequest& req, ServerResponse& denied) const;
  ServerResponse adminStatus(const AdminCall& c);
  ServerResponse adminDevices(const AdminCall& c);
  ServerResponse adminDevice(const AdminCall& c);
  ServerResponse adminNoSuchDevice(const AdminCall& c);
  ServerResponse adminDeviceStatus(const AdminCall& c);
  ServerResponse adminDeviceScreenshot(const AdminCall& c);
  ServerResponse adminPairing(const AdminCall& c);
  ServerResponse adminInstallCodes(const AdminCall& c);
  ServerResponse adminPlaylist(const AdminCall& c);
  ServerResponse adminPlaylists(const AdminCall& c);
  ServerResponse adminLayouts(const AdminCall& c);
  ServerResponse adminLayout(const AdminCall& c);
  ServerResponse adminBelowLayout(const AdminCall& c);
  ServerResponse adminMedia(const AdminCall& c);
  ServerResponse adminCommands(const AdminCall& c);
  ServerResponse adminImage(const AdminCall& c);
  ServerResponse adminRecords(const AdminCall& c);
  ServerResponse adminUpdateManifest(const AdminCall& c);
  ServerResponse adminBuilds(const AdminCall& c);
  ServerResponse adminOverrides(const AdminCall& c);
  ServerResponse adminCameras(const AdminCall& c);
  ServerResponse adminRemoteSessions(const AdminCall& c);
  ServerResponse adminApprove(const AdminCall& c);
  ServerResponse adminReject(const AdminCall& c);
  ServerResponse adminDecide(const AdminCall& c, bool approve);
  ServerResponse adminRevokeDevice(const AdminCall& c);
  ServerResponse adminUpdateDevice(const AdminCall& c);
  ServerResponse adminDeleteDevice(const AdminCall& c);
  ServerResponse adminOtherDeviceWrite(const AdminCall& c);
  ServerResponse adminAddInstallCode(const AdminCall& c);
  ServerResponse adminDeleteInstallCode(const AdminCall& c);
  ServerResponse adminPutLayout(const AdminCall& c);
  ServerResponse adminRevertLayout(const AdminCall& c);
  ServerResponse adminPutPlaylist(const AdminCall& c);
  ServerResponse adminRevertPlaylist(const AdminCall& c);
  ServerResponse adminQueueCommand(const AdminCall& c);
  ServerResponse adminCancelCommand(const AdminCall& c);
  ServerResponse adminSetUpdateManifest(const AdminCall& c);
  ServerResponse adminClearUpdateManifest(const AdminCall& c);
  ServerResponse adminSetOverride(const AdminCall& c);
  ServerResponse adminClearOverride(const AdminCall& c);
  ServerResponse adminSetCameras(const AdminCall& c);
  ServerResponse adminClearCameras(const AdminCall& c);
  ServerResponse adminStartRemoteSupport(const AdminCall& c);

  // Under mu_.
  std::string issueTokenLocked(const std::string& deviceId, TimePoint now);
  void revokeDeviceLocked(const std::string& deviceId);
  bool deviceHasLiveTokenLocked(const std::string& deviceId, TimePoint now) const;
  Json deviceJsonLocked(const Device& d, TimePoint now) const;
  Json deviceCommandsJsonLocked(const std::string& deviceId) const;
  Json pairRequestJsonLocked(const PairRequest& p, TimePoint now) const;
  Json commandJson(const Command& c) const;
  std::vector<std::string> queueCommandLocked(const std::string& deviceId, bool all, const std::string& type,
                                              const Json& payload, TimePoint now);
  std::string approveLocked(PairRequest& p, const std::string& by, TimePoint now);

  // Records: appended to <kind>.jsonl in the data folder, kept in memory.
  void addRecord(const std::string& kind, Record r);
  Json listRecords(const std::string& kind, const ServerRequest& req) const;
  void loadRecords();
  // The newest record of kind from the device, for the kinds kept per device
  // (see latestKinds in service.cpp); none when it never sent one.
  std::optional<Record> latestRecord(const std::string& kind, const std::string& deviceId) const;
  // The device's newest log uploads, newest first, their texts cut to the end.
  Json recentLogsJson(const std::string& deviceId) const;

  // State file: devices, tokens (hashed), commands, settings.
  Json stateJsonLocked() const;
  void loadState(const Json& s);
  void save();

  std::string baseUrl(const ServerRequest& req) const;

  ServiceOptions opt_;
  const Clock& clock_;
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
  // kind -> device id -> its newest record. The lists above are shared by
  // every device and capped, so a quiet device's last report would drop out
  // of them; this keeps one per device.
  std::map<std::string, std::map<std::string, Record>> latest_;
  std::mutex fileMu_;  // appends to the record files

  std::mutex saveMu_;
  uint64_t savedGen_ = 0;

  std::mutex buildFaultsMu_;
  std::map<std::string, std::string> buildFaults_;  // platform -> the fault logged last, "" when none
};

}  // namespace ostrel::service
