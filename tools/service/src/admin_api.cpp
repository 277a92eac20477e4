#include "admin_api.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "builds.hpp"
#include "commands.hpp"
#include "content.hpp"
#include "records.hpp"
#include "preview_relay.hpp"
#include "registry.hpp"
#include "remote_relay.hpp"
#include "settings.hpp"
#include "tickets.hpp"

namespace ostrel::service {

namespace {

// A stored picture as the reply, never cached by the browser.
ServerResponse imageFile(const fs::path& path) {
  auto bytes = readFile(path);
  if (!bytes) return errorReply(404, "image file is gone");
  ServerResponse r;
  r.body = std::move(*bytes);
  r.headers.emplace_back("Content-Type", contentTypeForFile(path.filename().string()));
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

bool validInstallCode(const std::string& c) {
  if (c.size() < 4 || c.size() > 64) return false;
  return std::all_of(c.begin(), c.end(), [](char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-'; });
}

// A device's status lists its newest commands only.
constexpr size_t kStatusCommands = 50;

// A device id as one path segment of an admin address. Device ids are chosen
// by devices; "." and ".." would be folded away by clients as dot segments.
std::string idSegment(const std::string& id) {
  if (id == ".") return "%2E";
  if (id == "..") return "%2E%2E";
  return pathEscape(id);
}

// Overrides and camera lists are kept per device, or for all under "*".
std::string deviceKey(const ServerRequest& req, const Json& body) {
  std::string key = req.queryValue("deviceId");
  if (key.empty()) key = jsonString(body, "deviceId");
  if (key.empty()) key = "*";
  return key;
}

}  // namespace

ServerResponse AdminApi::page(const ServerRequest& req) {
  // The page holds no data of its own; it asks the admin routes, which check access.
  if (p_.options.adminKey.empty() && !isLoopback(req.remoteAddress))
    return errorReply(403, "the admin interface is open to this machine only");
  auto r = ServerResponse::text(200, std::string(adminPageHtml()), "text/html; charset=utf-8");
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

bool AdminApi::allowed(const ServerRequest& req, ServerResponse& denied) const {
  const std::string& key = p_.options.adminKey;
  if (!key.empty()) {
    if (!constantTimeEquals(req.header("X-Admin-Key"), key)) {
      denied = errorReply(401, "admin key required (header X-Admin-Key)");
      return false;
    }
  } else if (!isLoopback(req.remoteAddress)) {
    denied = errorReply(403, "admin routes are open to this machine only; start the service with --admin-key to open them");
    return false;
  }
  if (req.method != "GET") {
    // A web page elsewhere can send simple cross-site POSTs to a loopback
    // port; insisting on JSON forces a preflight that this service never
    // grants, and a foreign Origin is refused outright.
    std::string type = toLower(req.header("Content-Type"));
    if (!startsWith(type, "application/json") && !req.body.empty()) {
      denied = errorReply(415, "admin writes take Content-Type application/json");
      return false;
    }
    std::string origin = req.header("Origin");
    if (!origin.empty() && origin != "http://" + req.header("Host") && origin != "https://" + req.header("Host")) {
      denied = errorReply(403, "cross-origin admin request refused");
      return false;
    }
  }
  return true;
}

std::span<const AdminApi::AdminRoute> AdminApi::routes() {
  // Matched by decoded segment. No route here for a method means 405; a path
  // that fits no route of its method is 404, whatever other methods it takes.
  static constexpr AdminRoute routes[] = {
      {"GET", "/admin/status", &AdminApi::status},
      {"GET", "/admin/devices", &AdminApi::devices},
      {"GET", "/admin/devices/{}", &AdminApi::device},
      {"GET", "/admin/devices/{}/status", &AdminApi::deviceStatus},
      {"GET", "/admin/devices/{}/screenshot", &AdminApi::deviceScreenshot},
      {"GET", "/admin/devices/{}/producer", &AdminApi::deviceProducer},
      {"GET", "/admin/devices/{}/**", &AdminApi::noSuchDevice},
      {"GET", "/admin/pairing", &AdminApi::pairing},
      {"GET", "/admin/install-codes", &AdminApi::installCodes},
      {"GET", "/admin/playlist", &AdminApi::playlist},
      {"GET", "/admin/playlists", &AdminApi::playlists},
      {"GET", "/admin/playlists/{}", &AdminApi::playlist},
      {"GET", "/admin/layouts", &AdminApi::layouts},
      {"GET", "/admin/layouts/{}", &AdminApi::layout},
      {"GET", "/admin/layouts/{}/**", &AdminApi::belowLayout},
      {"GET", "/admin/media", &AdminApi::media},
      {"GET", "/admin/commands", &AdminApi::commands},
      {"GET", "/admin/commands/{}", &AdminApi::commands},
      {"GET", "/admin/screenshots/{}", &AdminApi::image},
      {"GET", "/admin/camera-snapshots/{}", &AdminApi::image},
      {"GET", "/admin/heartbeats", &AdminApi::records},
      {"GET", "/admin/health", &AdminApi::records},
      {"GET", "/admin/playback", &AdminApi::records},
      {"GET", "/admin/logs", &AdminApi::records},
      {"GET", "/admin/screenshots", &AdminApi::records},
      {"GET", "/admin/camera-snapshots", &AdminApi::records},
      {"GET", "/admin/command-reports", &AdminApi::records},
      {"GET", "/admin/remote-support-failures", &AdminApi::records},
      {"GET", "/admin/update-manifest", &AdminApi::updateManifest},
      {"GET", "/admin/builds", &AdminApi::builds},
      {"GET", "/admin/ai-override", &AdminApi::overrides},
      {"GET", "/admin/cameras", &AdminApi::cameras},
      {"GET", "/admin/vision-counts", &AdminApi::visionCounts},
      {"GET", "/admin/remote-support", &AdminApi::remoteSessions},

      {"POST", "/admin/pairing/approve", &AdminApi::approve},
      {"POST", "/admin/pairing/reject", &AdminApi::reject},
      {"POST", "/admin/devices/{}/revoke", &AdminApi::revokeDevice},
      {"POST", "/admin/devices/{}/remote-support", &AdminApi::startDeviceRemoteSupport},
      {"POST,PUT", "/admin/devices/{}", &AdminApi::updateDevice},
      {"DELETE", "/admin/devices/{}", &AdminApi::deleteDevice},
      {"POST,PUT,DELETE", "/admin/devices/{}/**", &AdminApi::otherDeviceWrite},
      {"POST", "/admin/install-codes", &AdminApi::addInstallCode},
      {"DELETE", "/admin/install-codes/{}", &AdminApi::deleteInstallCode},
      {"POST,PUT", "/admin/layouts/{}", &AdminApi::putLayout},
      {"DELETE", "/admin/layouts/{}", &AdminApi::revertLayout},
      {"POST,PUT", "/admin/playlist", &AdminApi::putPlaylist},
      {"DELETE", "/admin/playlist", &AdminApi::revertPlaylist},
      {"POST,PUT", "/admin/playlists/{}", &AdminApi::putPlaylist},
      {"DELETE", "/admin/playlists/{}", &AdminApi::revertPlaylist},
      {"POST", "/admin/commands", &AdminApi::queueCommand},
      {"DELETE", "/admin/commands/{}", &AdminApi::cancelCommand},
      {"POST,PUT", "/admin/update-manifest", &AdminApi::setUpdateManifest},
      {"DELETE", "/admin/update-manifest", &AdminApi::clearUpdateManifest},
      {"POST,PUT", "/admin/ai-override", &AdminApi::setOverride},
      {"DELETE", "/admin/ai-override", &AdminApi::clearOverride},
      {"POST,PUT", "/admin/cameras", &AdminApi::setCameras},
      {"DELETE", "/admin/cameras", &AdminApi::clearCameras},
      {"POST", "/admin/remote-support", &AdminApi::startRemoteSupport},
      {"POST", "/admin/ws-ticket", &AdminApi::wsTicket},
  };
  return routes;
}

ServerResponse AdminApi::handle(const ServerRequest& req) {
  ServerResponse denied;
  if (!allowed(req, denied)) return denied;
  auto segments = pathParts(req.path);
  for (auto& s : segments) {
    auto u = pathUnescape(s);
    if (!u) return errorReply(400, "malformed path");
    s = *u;
  }
  if (segments.size() < 2) return errorReply(404, "not found");  // "/admin/" and nothing after it
  std::span<const AdminRoute> table = routes();
  if (!anyRouteTakes(table, req.method)) return errorReply(405, "method not allowed");
  Json body = Json::object();
  if (req.method != "GET" && !trimSpace(req.body).empty()) {
    body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return errorReply(400, "body is not valid JSON");
  }
  RouteArgs args;
  const AdminRoute* r = findRoute(table, req.method, args, [&](std::string_view pattern, RouteArgs& a) {
    return matchSegments(pattern, segments, a);
  });
  if (!r) return errorReply(404, "not found");
  return (this->*(r->handler))(Call{req, segments, body, args});
}

Json AdminApi::withPending(Json device) const {
  device["pendingCommands"] = p_.commands.pendingCount(jsonString(device, "id"));
  return device;
}

Json AdminApi::listRecords(const std::string& kind, const ServerRequest& req) const {
  size_t limit = p_.records.keep();
  std::string l = req.queryValue("limit");
  if (!l.empty() && l.size() < 9 && std::all_of(l.begin(), l.end(), ::isdigit)) limit = std::stoul(l);
  return p_.records.list(kind, req.queryValue("deviceId"), limit);
}

// ---------------------------------------------------------------- reading

ServerResponse AdminApi::status(const Call&) {
  TimePoint now = p_.clock.now();
  const ServiceOptions& o = p_.options;
  return jsonReply(200, Json{{"devices", p_.registry.size()},
                             {"pendingPairingCodes", p_.registry.pendingCodes(now)},
                             {"pendingCommands", p_.commands.pendingTotal()},
                             {"autoApprove", o.autoApprove},
                             {"tokenTtlSeconds", o.tokenTtl.count()},
                             {"codeTtlSeconds", o.codeTtl.count()},
                             {"contentDir", o.contentDir.string()},
                             {"dataDir", o.dataDir.string()},
                             {"now", formatRfc3339Utc(now)}});
}

ServerResponse AdminApi::devices(const Call&) {
  Json list = Json::array();
  for (auto& d : p_.registry.devicesJson(p_.clock.now())) list.push_back(withPending(std::move(d)));
  return jsonReply(200, Json{{"devices", list}});
}

ServerResponse AdminApi::device(const Call& c) {
  auto d = p_.registry.deviceJson(c.args.at(0), p_.clock.now());
  if (!d) return errorReply(404, "unknown device");
  return jsonReply(200, withPending(std::move(*d)));
}

ServerResponse AdminApi::deviceStatus(const Call& c) {
  // Everything known of one device: what the device list says of it, its
  // commands with their reports, and the newest health, logs and screenshot
  // it sent. Only what the device sent is shown, as it sent it.
  const std::string& id = c.args.at(0);
  auto d = p_.registry.deviceJson(id, p_.clock.now());
  if (!d) return errorReply(404, "unknown device");
  Json out = withPending(std::move(*d));
  out["onlineWindowSeconds"] = p_.options.onlineWindow.count();
  out["commands"] = p_.commands.recentFor(id, kStatusCommands);
  out["commandsTotal"] = p_.commands.countFor(id);
  out["health"] = nullptr;
  if (auto h = p_.records.latest("health", id)) out["health"] = Json{{"receivedAt", h->receivedAt}, {"payload", h->data}};
  out["logs"] = p_.records.recentLogs(id);
  out["screenshot"] = nullptr;
  if (auto s = p_.records.latest("screenshots", id))
    out["screenshot"] = Json{{"id", s->id},
                             {"receivedAt", s->receivedAt},
                             {"bytes", jsonInt(s->data, "bytes")},
                             {"contentType", jsonString(s->data, "contentType")},
                             {"url", "/admin/devices/" + idSegment(id) + "/screenshot"}};
  return jsonReply(200, out);
}

ServerResponse AdminApi::deviceScreenshot(const Call& c) {
  // The device's newest screenshot itself.
  const std::string& id = c.args.at(0);
  if (!p_.registry.contains(id)) return errorReply(404, "unknown device");
  auto shot = p_.records.latest("screenshots", id);
  if (!shot) return errorReply(404, "no screenshot from this device yet");
  std::string file = jsonString(shot->data, "file");
  if (!isSafeId(file)) return errorReply(404, "no screenshot from this device yet");
  return imageFile(p_.options.dataDir / "screenshots" / file);
}

ServerResponse AdminApi::noSuchDevice(const Call&) {
  // Nothing is read below a device.
  return errorReply(404, "unknown device");
}

ServerResponse AdminApi::pairing(const Call&) {
  return jsonReply(200, Json{{"requests", p_.registry.pairingJson(p_.clock.now())}});
}

ServerResponse AdminApi::installCodes(const Call&) {
  return jsonReply(200, Json{{"installCodes", p_.registry.installCodesJson()}});
}

ServerResponse AdminApi::playlist(const Call& c) {
  // No id: the default playlist.
  auto pl = p_.content.playlist(c.args.empty() ? "" : c.args[0]);
  if (!pl) return errorReply(500, pl.error().message());
  if (!*pl) return errorReply(404, "no such playlist");
  return jsonReply(200, Json{{"playlist", **pl}});
}

ServerResponse AdminApi::playlists(const Call&) {
  auto def = p_.content.playlist("");
  return jsonReply(200, Json{{"default", def && *def ? **def : Json(nullptr)}, {"playlists", p_.content.playlistIds()}});
}

ServerResponse AdminApi::layouts(const Call&) {
  Json out = Json::array();
  for (const auto& id : p_.content.layoutIds()) {
    auto l = p_.content.layout(id);
    Json e{{"id", id}};
    if (!l) e["error"] = l.error().message();
    else if (*l) e["name"] = (**l)["name"], e["pages"] = (**l)["pages"].size();
    out.push_back(e);
  }
  return jsonReply(200, Json{{"layouts", out}});
}

ServerResponse AdminApi::layout(const Call& c) {
  auto l = p_.content.layout(c.args.at(0));
  if (!l) return errorReply(500, l.error().message());
  if (!*l) return errorReply(404, "unknown layout");
  return jsonReply(200, Json{{"layout", **l}});
}

ServerResponse AdminApi::belowLayout(const Call& c) {
  // Nothing is read below a layout, but a layout that cannot be read is
  // reported as such.
  auto l = p_.content.layout(c.args.at(0));
  if (!l) return errorReply(500, l.error().message());
  return errorReply(404, "unknown layout");
}

ServerResponse AdminApi::media(const Call&) {
  Json out = Json::array();
  for (const auto& m : p_.content.mediaList())
    out.push_back(Json{{"id", m.id},
                       {"file", m.file},
                       {"contentType", m.contentType},
                       {"present", !m.path.empty()},
                       {"url", "/media-files/" + m.file}});
  return jsonReply(200, Json{{"assets", out}});
}

ServerResponse AdminApi::commands(const Call& c) {
  // With an id: that one command, if it passes the filters too.
  const std::string* one = c.args.empty() ? nullptr : &c.args[0];
  Json out = p_.commands.list(one, c.req.queryValue("deviceId"), toUpper(c.req.queryValue("status")));
  if (one) return out.empty() ? errorReply(404, "unknown command") : jsonReply(200, out[0]);
  return jsonReply(200, Json{{"commands", out}});
}

ServerResponse AdminApi::image(const Call& c) {
  const std::string& kind = c.segments.at(1);  // screenshots or camera-snapshots
  std::string file;
  for (const auto& r : listRecords(kind, c.req))
    if (r["id"] == c.args.at(0)) file = r["data"].value("file", "");
  if (file.empty() || !isSafeId(file)) return errorReply(404, "unknown image");
  return imageFile(p_.options.dataDir / kind / file);
}

ServerResponse AdminApi::records(const Call& c) {
  const std::string& kind = c.segments.at(1);
  return jsonReply(200, Json{{kind, listRecords(kind, c.req)}});
}

ServerResponse AdminApi::updateManifest(const Call&) {
  return jsonReply(200, Json{{"manifest", p_.settings.manifestJson()}});
}

ServerResponse AdminApi::builds(const Call& c) {
  Json list = p_.builds.list(baseUrl(p_.options.publicUrl, c.req));
  return jsonReply(200, Json{{"builds", list}, {"dir", p_.builds.dir().string()}});
}

ServerResponse AdminApi::overrides(const Call&) {
  return jsonReply(200, Json{{"overrides", p_.settings.overridesJson()}});
}

ServerResponse AdminApi::cameras(const Call&) { return jsonReply(200, Json{{"cameras", p_.settings.camerasJson()}}); }

ServerResponse AdminApi::visionCounts(const Call& c) {
  return jsonReply(200, Json{{"counts", p_.settings.countsJson(c.req.queryValue("deviceId"))}});
}

ServerResponse AdminApi::remoteSessions(const Call&) {
  return jsonReply(200, Json{{"sessions", p_.remote.sessionsJson()}});
}

ServerResponse AdminApi::deviceProducer(const Call& c) {
  const std::string& id = c.args.at(0);
  if (!p_.registry.contains(id)) return errorReply(404, "unknown device");
  return jsonReply(200, p_.previews.producerJson(id));
}

// ---------------------------------------------------------------- writing
// A write that changed the state saves it once the part is done with it.

ServerResponse AdminApi::approve(const Call& c) { return decide(c, true); }

ServerResponse AdminApi::reject(const Call& c) { return decide(c, false); }

ServerResponse AdminApi::decide(const Call& c, bool approve) {
  if (!c.body.is_object()) return errorReply(400, "body must be a JSON object");
  std::string code = toUpper(trimSpace(jsonString(c.body, "code")));
  if (code.empty()) return errorReply(400, "code is required");
  auto reply = p_.registry.decide(code, approve, p_.clock.now());
  if (!reply) return refusalReply(reply.error());
  p_.save();
  return jsonReply(200, *reply);
}

ServerResponse AdminApi::revokeDevice(const Call& c) {
  const std::string& id = c.args.at(0);
  if (!p_.registry.revoke(id)) return errorReply(404, "unknown device");
  say("device {} revoked", quote(id));
  auto d = p_.registry.deviceJson(id, p_.clock.now());
  if (!d) return errorReply(404, "unknown device");  // deleted meanwhile
  p_.save();
  return jsonReply(200, withPending(std::move(*d)));
}

ServerResponse AdminApi::updateDevice(const Call& c) {
  auto d = p_.registry.update(c.args.at(0), c.body, p_.clock.now(), [&](const std::string& id) {
    auto pl = p_.content.playlist(id);
    return pl && *pl;
  });
  if (!d) return refusalReply(d.error());
  p_.save();
  return jsonReply(200, withPending(std::move(*d)));
}

ServerResponse AdminApi::deleteDevice(const Call& c) {
  std::string id = c.args.at(0);
  if (!p_.registry.remove(id)) return errorReply(404, "unknown device");
  p_.commands.dropPending(id);
  p_.records.forgetLatest(id);
  p_.save();
  return jsonReply(200, Json{{"deleted", id}});
}

ServerResponse AdminApi::otherDeviceWrite(const Call& c) {
  // Any other write below a device: the device is looked up first.
  if (!p_.registry.contains(c.args.at(0))) return errorReply(404, "unknown device");
  return errorReply(404, "not found");
}

ServerResponse AdminApi::addInstallCode(const Call& c) {
  const Json& body = c.body;
  if (!body.is_object()) return errorReply(400, "body must be a JSON object");
  std::string code = toUpper(trimSpace(jsonString(body, "code")));
  if (!validInstallCode(code)) return errorReply(400, "code must be 4 to 64 letters, digits or hyphens");
  auto maxUses = body.find("maxUses");
  if (maxUses != body.end() && (!maxUses->is_number_integer() || maxUses->get<int64_t>() < 0))
    return errorReply(400, "maxUses must be a whole number, 0 for unlimited");
  int limit = maxUses == body.end() ? 0 : static_cast<int>(maxUses->get<int64_t>());
  p_.registry.addInstallCode(code, limit);
  p_.save();
  return jsonReply(200, Json{{"code", maskInstallCode(code)}, {"maxUses", limit}});
}

ServerResponse AdminApi::deleteInstallCode(const Call& c) {
  if (!p_.registry.removeInstallCode(toUpper(c.args.at(0)))) return errorReply(404, "unknown installation code");
  p_.save();
  return jsonReply(200, Json{{"deleted", true}});
}

ServerResponse AdminApi::putLayout(const Call& c) {
  const Json& body = c.body;
  Json record = body.contains("layout") && body.size() == 1 ? body["layout"] : body;
  auto r = p_.content.putLayout(c.args.at(0), record);
  if (!r) return errorReply(400, r.error().message());
  return jsonReply(200, Json{{"layout", *r}});
}

ServerResponse AdminApi::revertLayout(const Call& c) {
  if (!p_.content.removeLayoutEdit(c.args.at(0))) return errorReply(404, "no run-time edit of this layout");
  return jsonReply(200, Json{{"reverted", c.args[0]}});
}

ServerResponse AdminApi::putPlaylist(const Call& c) {
  // No id: the default playlist.
  const Json& body = c.body;
  Json record = body.contains("playlist") && body.size() == 1 ? body["playlist"] : body;
  auto r = p_.content.putPlaylist(c.args.empty() ? "" : c.args[0], record);
  if (!r) return errorReply(400, r.error().message());
  return jsonReply(200, Json{{"playlist", *r}});
}

ServerResponse AdminApi::revertPlaylist(const Call& c) {
  std::string id = c.args.empty() ? "" : c.args[0];
  if (!p_.content.removePlaylistEdit(id)) return errorReply(404, "no run-time edit of this playlist");
  return jsonReply(200, Json{{"reverted", id.empty() ? "default" : id}});
}

ServerResponse AdminApi::queueCommand(const Call& c) {
  const Json& body = c.body;
  if (!body.is_object()) return errorReply(400, "body must be a JSON object");
  std::string type = toUpper(trimSpace(jsonString(body, "type")));
  if (type.empty()) return errorReply(400, "type is required");
  Json payload = Json::object();
  if (auto p = body.find("payload"); p != body.end() && !p->is_null()) {
    if (!p->is_object()) return errorReply(400, "payload must be an object");
    payload = *p;
  }
  bool all = jsonBool(body, "all") || jsonString(body, "deviceId") == "all";
  std::string deviceId = jsonString(body, "deviceId");
  std::vector<std::string> targets;
  if (all) {
    targets = p_.registry.pairedIds();
  } else {
    if (deviceId.empty()) return errorReply(400, "deviceId (or \"all\": true) is required");
    if (!p_.registry.contains(deviceId)) return errorReply(404, "unknown device");
    targets.push_back(deviceId);
  }
  auto ids = p_.commands.queue(targets, type, payload, p_.clock.now());
  p_.save();
  return jsonReply(200, Json{{"commands", ids}});
}

ServerResponse AdminApi::cancelCommand(const Call& c) {
  auto cmd = p_.commands.cancel(c.args.at(0), p_.clock.now());
  if (!cmd) return refusalReply(cmd.error());
  p_.save();
  return jsonReply(200, *cmd);
}

ServerResponse AdminApi::setUpdateManifest(const Call& c) {
  const Json& body = c.body;
  if (!body.is_object()) return errorReply(400, "manifest must be a JSON object");
  if (auto u = body.find("updateAvailable"); u != body.end() && !u->is_boolean())
    return errorReply(400, "updateAvailable must be true or false");
  Json set = p_.settings.setManifest(body);
  p_.save();
  return jsonReply(200, Json{{"manifest", set}});
}

ServerResponse AdminApi::clearUpdateManifest(const Call&) {
  Json set = p_.settings.setManifest(nullptr);
  p_.save();
  return jsonReply(200, Json{{"manifest", set}});
}

ServerResponse AdminApi::setOverride(const Call& c) {
  const Json& body = c.body;
  std::string key = deviceKey(c.req, body);
  if (!body.is_object()) return errorReply(400, "body must be a JSON object");
  std::string layoutId = jsonString(body, "layoutId");
  if (!isSafeId(layoutId)) return errorReply(400, "layoutId is required");
  auto l = p_.content.layout(layoutId);
  if (!l || !*l) return errorReply(400, "unknown layout " + layoutId);
  TimePoint now = p_.clock.now();
  TimePoint expires;
  if (std::string e = jsonString(body, "expiresAt"); !e.empty()) {
    auto t = parseRfc3339(e);
    if (!t) return errorReply(400, "expiresAt must be an RFC 3339 time");
    expires = *t;
  } else {
    int64_t secs = body.contains("durationSeconds") ? jsonInt(body, "durationSeconds") : 60;
    if (secs <= 0) return errorReply(400, "durationSeconds must be a whole number above 0");
    expires = now + std::chrono::seconds(secs);
  }
  std::string trigger = jsonString(body, "triggerId");
  if (trigger.empty()) trigger = "admin-" + randomHex(4);
  Json entry{{"triggerId", trigger}, {"layoutId", layoutId}, {"expiresAt", formatRfc3339Utc(expires)}};
  p_.settings.setOverride(key, entry);
  p_.save();
  return jsonReply(200, Json{{"override", entry}});
}

ServerResponse AdminApi::clearOverride(const Call& c) {
  p_.settings.clearOverride(deviceKey(c.req, c.body));
  p_.save();
  return jsonReply(200, Json{{"override", nullptr}});
}

ServerResponse AdminApi::setCameras(const Call& c) {
  const Json& body = c.body;
  std::string key = deviceKey(c.req, body);
  Json list = body.is_array() ? body : jsonArray(body, "cameras");
  if (!body.is_array() && !(body.is_object() && body.contains("cameras") && body["cameras"].is_array()))
    return errorReply(400, "cameras must be a list");
  for (const auto& cam : list)
    if (!cam.is_object() || jsonString(cam, "id").empty()) return errorReply(400, "every camera needs an id");
  p_.settings.setCameras(key, list);
  p_.save();
  return jsonReply(200, Json{{"cameras", list}});
}

ServerResponse AdminApi::clearCameras(const Call& c) {
  p_.settings.clearCameras(deviceKey(c.req, c.body));
  p_.save();
  return jsonReply(200, Json{{"cameras", Json::array()}});
}

ServerResponse AdminApi::startRemoteSupport(const Call& c) {
  const Json& body = c.body;
  if (!body.is_object()) return errorReply(400, "body must be a JSON object");
  std::string deviceId = jsonString(body, "deviceId");
  int64_t ttl = body.contains("ttlSeconds") ? jsonInt(body, "ttlSeconds") : 900;
  if (ttl <= 0 || ttl > 24 * 3600) return errorReply(400, "ttlSeconds must be between 1 and 86400");
  if (!p_.registry.contains(deviceId)) return errorReply(404, "unknown device");
  Json reply = p_.remote.start(deviceId, std::chrono::seconds(ttl));
  p_.save();
  return jsonReply(200, reply);
}

ServerResponse AdminApi::startDeviceRemoteSupport(const Call& c) {
  const std::string& deviceId = c.args.at(0);
  if (!c.body.is_object()) return errorReply(400, "body must be a JSON object");
  int64_t seconds = 600;
  if (auto s = c.body.find("seconds"); s != c.body.end() && !s->is_null()) {
    if (!s->is_number_integer()) return errorReply(400, "seconds must be a whole number from 10 to 86400");
    seconds = s->get<int64_t>();
  }
  if (seconds < 10 || seconds > 24 * 3600) return errorReply(400, "seconds must be a whole number from 10 to 86400");
  if (!p_.registry.contains(deviceId)) return errorReply(404, "unknown device");
  Json reply = p_.remote.start(deviceId, std::chrono::seconds(seconds));
  p_.save();
  return jsonReply(200, reply);
}

ServerResponse AdminApi::wsTicket(const Call&) {
  auto ticket = p_.tickets.issue(p_.clock.now());
  if (!ticket) return errorReply(500, "could not make a ticket");
  return jsonReply(200, Json{{"ticket", *ticket}});
}

}  // namespace ostrel::service
