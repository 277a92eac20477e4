#pragma once
// The device API: pairing, media and build files (without a token, as the
// player's downloader asks for them), and every route under /player/ (with a
// device token).
#include <span>
#include <string>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "parts.hpp"
#include "route.hpp"
#include "util.hpp"

namespace ostrel::service {

class DeviceApi {
public:
  explicit DeviceApi(ServiceParts parts) : p_(std::move(parts)) {}

  ServerResponse pairRequest(const ServerRequest& req);
  ServerResponse pairStatus(const ServerRequest& req);
  ServerResponse mediaFile(const ServerRequest& req);
  ServerResponse buildFile(const ServerRequest& req);
  // The routes that need a device token.
  ServerResponse handle(const ServerRequest& req);

private:
  struct Call {
    const ServerRequest& req;
    const std::string& deviceId;
    const Json& body;  // POST: the JSON object sent; GET: {}
    const RouteArgs& args;
  };
  using DeviceRoute = Route<ServerResponse (DeviceApi::*)(const Call&)>;
  static std::span<const DeviceRoute> routes();

  ServerResponse heartbeat(const Call& c);
  ServerResponse refreshToken(const Call& c);
  ServerResponse healthReport(const Call& c);
  ServerResponse playbackReport(const Call& c);
  ServerResponse logReport(const Call& c);
  ServerResponse screenshotReport(const Call& c);
  ServerResponse cameraSnapshotReport(const Call& c);
  ServerResponse visionCounts(const Call& c);
  ServerResponse imageReport(const Call& c, bool camera);
  ServerResponse commandReport(const Call& c);
  ServerResponse remoteSupportToken(const Call& c);
  ServerResponse remoteSupportFailure(const Call& c);
  ServerResponse remoteSupportOther(const Call& c);
  ServerResponse playlist(const Call& c);
  ServerResponse layout(const Call& c);
  ServerResponse media(const Call& c);
  ServerResponse pendingCommands(const Call& c);
  ServerResponse updateManifest(const Call& c);
  ServerResponse activeOverride(const Call& c);
  ServerResponse cameras(const Call& c);

  std::string base(const ServerRequest& req) const { return baseUrl(p_.options.publicUrl, req); }

  ServiceParts p_;
};

}  // namespace ostrel::service
