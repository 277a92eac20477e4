#pragma once
// The admin interface: its page at "/" and JSON routes under /admin/ for
// people and tests. Open to this machine only, or to anyone with the admin
// key when the service was started with one.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "parts.hpp"
#include "route.hpp"
#include "util.hpp"

namespace ostrel::service {

// The admin page (tools/service/assets/admin.html, embedded at build time).
// It only talks to the /admin/ JSON routes. Every text that came from a
// device (names, health values, command results, logs) reaches the page
// through textContent or as an attribute value set from script, never as
// markup.
std::string_view adminPageHtml();

class AdminApi {
public:
  explicit AdminApi(ServiceParts parts) : p_(std::move(parts)) {}

  ServerResponse page(const ServerRequest& req);
  // Everything under /admin/.
  ServerResponse handle(const ServerRequest& req);

private:
  struct Call {
    const ServerRequest& req;
    const std::vector<std::string>& segments;  // of the path, decoded; "admin" first
    const Json& body;  // writes: the JSON sent, {} when none; GET: {}
    const RouteArgs& args;
  };
  using AdminRoute = Route<ServerResponse (AdminApi::*)(const Call&)>;
  static std::span<const AdminRoute> routes();
  bool allowed(const ServerRequest& req, ServerResponse& denied) const;
  // A device as listed, with its pending commands counted.
  Json withPending(Json device) const;

  ServerResponse status(const Call& c);
  ServerResponse devices(const Call& c);
  ServerResponse device(const Call& c);
  ServerResponse noSuchDevice(const Call& c);
  ServerResponse deviceStatus(const Call& c);
  ServerResponse deviceScreenshot(const Call& c);
  ServerResponse pairing(const Call& c);
  ServerResponse installCodes(const Call& c);
  ServerResponse playlist(const Call& c);
  ServerResponse playlists(const Call& c);
  ServerResponse layouts(const Call& c);
  ServerResponse layout(const Call& c);
  ServerResponse belowLayout(const Call& c);
  ServerResponse media(const Call& c);
  ServerResponse commands(const Call& c);
  ServerResponse image(const Call& c);
  ServerResponse records(const Call& c);
  ServerResponse updateManifest(const Call& c);
  ServerResponse builds(const Call& c);
  ServerResponse overrides(const Call& c);
  ServerResponse cameras(const Call& c);
  ServerResponse visionCounts(const Call& c);
  ServerResponse remoteSessions(const Call& c);
  ServerResponse approve(const Call& c);
  ServerResponse reject(const Call& c);
  ServerResponse decide(const Call& c, bool approve);
  ServerResponse revokeDevice(const Call& c);
  ServerResponse updateDevice(const Call& c);
  ServerResponse deleteDevice(const Call& c);
  ServerResponse otherDeviceWrite(const Call& c);
  ServerResponse addInstallCode(const Call& c);
  ServerResponse deleteInstallCode(const Call& c);
  ServerResponse putLayout(const Call& c);
  ServerResponse revertLayout(const Call& c);
  ServerResponse putPlaylist(const Call& c);
  ServerResponse revertPlaylist(const Call& c);
  ServerResponse queueCommand(const Call& c);
  ServerResponse cancelCommand(const Call& c);
  ServerResponse setUpdateManifest(const Call& c);
  ServerResponse clearUpdateManifest(const Call& c);
  ServerResponse setOverride(const Call& c);
  ServerResponse clearOverride(const Call& c);
  ServerResponse setCameras(const Call& c);
  ServerResponse clearCameras(const Call& c);
  ServerResponse startRemoteSupport(const Call& c);
  ServerResponse startDeviceRemoteSupport(const Call& c);
  ServerResponse wsTicket(const Call& c);
  ServerResponse deviceProducer(const Call& c);

  // Records of a kind, as the query asks (deviceId, limit).
  Json listRecords(const std::string& kind, const ServerRequest& req) const;

  ServiceParts p_;
};

}  // namespace ostrel::service
