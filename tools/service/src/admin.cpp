// The admin interface: JSON routes under /admin/ for people and tests.
#include <algorithm>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "service.hpp"
#include "util.hpp"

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

std::string maskCode(const std::string& code) {
  return code.size() <= 4 ? std::string(code.size(), '*') : "…" + code.substr(code.size() - 4);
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

}  // namespace

bool Service::adminAllowed(const ServerRequest& req, ServerResponse& denied) const {
  if (!opt_.adminKey.empty()) {
    if (!constantTimeEquals(req.header("X-Admin-Key"), opt_.adminKey)) {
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

std::span<const Service::AdminRoute> Service::adminRoutes() {
  // Matched by decoded segment. No route here for a method means 405; a path
  // that fits no route of its method is 404, whatever other methods it takes.
  static constexpr AdminRoute routes[] = {
      {"GET", "/admin/status", &Service::adminStatus},
      {"GET", "/admin/devices", &Service::adminDevices},
      {"GET", "/admin/devices/{}", &Service::adminDevice},
      {"GET", "/admin/devices/{}/status", &Service::adminDeviceStatus},
      {"GET", "/admin/devices/{}/screenshot", &Service::adminDeviceScreenshot},
      {"GET", "/admin/devices/{}/**", &Service::adminNoSuchDevice},
      {"GET", "/admin/pairing", &Service::adminPairing},
      {"GET", "/admin/install-codes", &Service::adminInstallCodes},
      {"GET", "/admin/playlist", &Service::adminPlaylist},
      {"GET", "/admin/playlists", &Service::adminPlaylists},
      {"GET", "/admin/playlists/{}", &Service::adminPlaylist},
      {"GET", "/admin/layouts", &Service::adminLayouts},
      {"GET", "/admin/layouts/{}", &Service::adminLayout},
      {"GET", "/admin/layouts/{}/**", &Service::adminBelowLayout},
      {"GET", "/admin/media", &Service::adminMedia},
      {"GET", "/admin/commands", &Service::adminCommands},
      {"GET", "/admin/commands/{}", &Service::adminCommands},
      {"GET", "/admin/screenshots/{}", &Service::adminImage},
      {"GET", "/admin/camera-snapshots/{}", &Service::adminImage},
      {"GET", "/admin/heartbeats", &Service::adminRecords},
      {"GET", "/admin/health", &Service::adminRecords},
      {"GET", "/admin/playback", &Service::adminRecords},
      {"GET", "/admin/logs", &Service::adminRecords},
      {"GET", "/admin/screenshots", &Service::adminRecords},
      {"GET", "/admin/camera-snapshots", &Service::adminRecords},
      {"GET", "/admin/command-reports", &Service::adminRecords},
      {"GET", "/admin/remote-support-failures", &Service::adminRecords},
      {"GET", "/admin/update-manifest", &Service::adminUpdateManifest},
      {"GET", "/admin/builds", &Service::adminBuilds},
      {"GET", "/admin/ai-override", &Service::adminOverrides},
      {"GET", "/admin/cameras", &Service::adminCameras},
      {"GET", "/admin/remote-support", &Service::adminRemoteSessions},

      {"POST", "/admin/pairing/approve", &Service::adminApprove},
      {"POST", "/admin/pairing/reject", &Service::adminReject},
      {"POST", "/admin/devices/{}/revoke", &Service::adminRevokeDevice},
      {"POST,PUT", "/admin/devices/{}", &Service::adminUpdateDevice},
      {"DELETE", "/admin/devices/{}", &Service::adminDeleteDevice},
      {"POST,PUT,DELETE", "/admin/devices/{}/**", &Service::adminOtherDeviceWrite},
      {"POST", "/admin/install-codes", &Service::adminAddInstallCode},
      {"DELETE", "/admin/install-codes/{}", &Service::adminDeleteInstallCode},
      {"POST,PUT", "/admin/layouts/{}", &Service::adminPutLayout},
      {"DELETE", "/admin/layouts/{}", &Service::adminRevertLayout},
      {"POST,PUT", "/admin/playlist", &Service::adminPutPlaylist},
      {"DELETE", "/admin/playlist", &Service::adminRevertPlaylist},
      {"POST,PUT", "/admin/playlists/{}", &Service::adminPutPlaylist},
      {"DELETE", "/admin/playlists/{}", &Service::adminRevertPlaylist},
      {"POST", "/admin/commands", &Service::adminQueueCommand},
      {"DELETE", "/admin/commands/{}", &Service::adminCancelCommand},
      {"POST,PUT", "/admin/update-manifest", &Service::adminSetUpdateManifest},
      {"DELETE", "/admin/update-manifest", &Service::adminClearUpdateManifest},
      {"POST,PUT", "/admin/ai-override", &Service::adminSetOverride},
      {"DELETE", "/admin/ai-override", &Service::adminClearOverride},
      {"POST,PUT", "/admin/cameras", &Service::adminSetCameras},
      {"DELETE", "/admin/cameras", &Service::adminClearCameras},
      {"POST", "/admin/remote-support", &Service::adminStartRemoteSupport},
  };
  return routes;
}

ServerResponse Service::admin(const ServerRequest& req) {
  ServerResponse denied;
  if (!adminAllowed(req, denied)) return denied;
  auto segments = pathParts(req.path);
  for (auto& s : segments) {
    auto u = pathUnescape(s);
    if (!u) return errorReply(400, "malformed path");
    s = *u;
  }
  if (segments.size() < 2) return errorReply(404, "not found");  // "/admin/" and nothing after it
  std::span<const AdminRoute> routes = adminRoutes();
  if (!anyRouteTakes(routes, req.method)) return errorReply(405, "method not allowed");
  Json body = Json::object();
  if (req.method != "GET" && !trimSpace(req.body).empty()) {
    body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return errorReply(400, "body is not valid JSON");
  }
  RouteArgs args;
  const AdminRoute* r = findRoute(routes, req.method, args, [&](std::string_view pattern, RouteArgs& a) {
    return matchSegments(pattern, segments, a);
  });
  if (!r) return errorReply(404, "not found");
  return (this->*(r->handler))(AdminCall{req, segments, body, args});
}

Json Service::deviceJsonLocked(const Device& d, TimePoint now) const {
  Json tokens = Json::array();
  for (const auto& [h, t] : tokens_) {
    if (t.deviceId != d.id) continue;
    bool expired = !isZero(t.expiresAt) && now >= t.expiresAt;
    tokens.push_back(Json{{"last4", t.last4},
                          {"issuedAt", timeText(t.issuedAt)},
                          {"expiresAt", timeText(t.expiresAt)},
                          {"state", t.revoked ? "revoked" : expired ? "expired" : "valid"}});
  }
  size_t pending = std::count_if(commands_.begin(), commands_.end(),
                                 [&](const Command& c) { return c.deviceId == d.id && c.status == "PENDING"; });
  // A clock set back makes a heartbeat look younger than zero; it counts as
  // just received.
  bool beat = !isZero(d.lastHeartbeatAt);
  auto age = std::max(std::chrono::seconds(0), std::chrono::duration_cast<std::chrono::seconds>(now - d.lastHeartbeatAt));
  return Json{{"id", d.id},
              {"name", d.name},
              {"platform", d.platform},
              {"status", d.status},
              {"pairedAt", timeText(d.pairedAt)},
              {"pairedBy", d.pairedBy},
              {"lastSeenAt", timeText(d.lastSeenAt)},
              {"lastAddress", d.lastAddress},
              {"lastHeartbeatAt", beat ? Json(timeText(d.lastHeartbeatAt)) : Json(nullptr)},
              {"heartbeatAgeSeconds", beat ? Json(age.count()) : Json(nullptr)},
              {"online", beat && now - d.lastHeartbeatAt <= opt_.onlineWindow},
              {"playerEnabled", d.playerEnabled},
              {"playlistId", d.playlistId},
              {"lastVersion", d.lastVersion},
              {"pendingCommands", pending},
              {"tokens", tokens}};
}

Json Service::deviceCommandsJsonLocked(const std::string& deviceId) const {
  // Newest first; each command's reports in the order they came.
  Json out = Json::array();
  for (auto cmd = commands_.rbegin(); cmd != commands_.rend() && out.size() < kStatusCommands; ++cmd) {
    if (cmd->deviceId != deviceId) continue;
    Json j = commandJson(*cmd);
    j["updatedAt"] = timeText(cmd->updatedAt);
    j["reports"] = cmd->reports;
    out.push_back(std::move(j));
  }
  return out;
}

Json Service::pairRequestJsonLocked(const PairRequest& p, TimePoint now) const {
  std::string status = p.status;
  if (status == "pending" && now >= p.expiresAt) status = "expired";
  return Json{{"code", p.code},
              {"deviceId", p.deviceId},
              {"deviceName", p.deviceName},
              {"platform", p.platform},
              {"remoteAddress", p.remoteAddress},
              {"createdAt", timeText(p.createdAt)},
              {"expiresAt", timeText(p.expiresAt)},
              {"status", status},
              {"approvedAt", timeText(p.approvedAt)},
              {"approvedBy", p.approvedBy}};
}

std::vector<std::string> Service::queueCommandLocked(const std::string& deviceId, bool all, const std::string& type,
                                                     const Json& payload, TimePoint now) {
  std::vector<std::string> ids;
  for (const auto& [id, d] : devices_) {
    if (all ? d.status != "paired" : id != deviceId) continue;
    Command c;
    c.id = "cmd-" + std::to_string(++seq_) + "-" + randomHex(4);
    c.deviceId = id;
    c.type = type;
    c.payload = payload;
    c.createdAt = now;
    c.updatedAt = now;
    ids.push_back(c.id);
    commands_.push_back(std::move(c));
  }
  ++stateGen_;
  return ids;
}

// ---------------------------------------------------------------- reading

ServerResponse Service::adminStatus(const AdminCall&) {
  TimePoint now = clock_.now();
  std::lock_guard lk(mu_);
  size_t pendingCodes = std::count_if(pairing_.begin(), pairing_.end(), [&](const auto& kv) {
    return kv.second.status == "pending" && now < kv.second.expiresAt;
  });
  size_t pendingCommands =
      std::count_if(commands_.begin(), commands_.end(), [](const Command& c) { return c.status == "PENDING"; });
  return jsonReply(200, Json{{"devices", devices_.size()},
                             {"pendingPairingCodes", pendingCodes},
                             {"pendingCommands", pendingCommands},
                             {"autoApprove", opt_.autoApprove},
                             {"tokenTtlSeconds", opt_.tokenTtl.count()},
                             {"codeTtlSeconds", opt_.codeTtl.count()},
                             {"contentDir", opt_.contentDir.string()},
                             {"dataDir", opt_.dataDir.string()},
                             {"now", formatRfc3339Utc(now)}});
}

ServerResponse Service::adminDevices(const AdminCall&) {
  TimePoint now = clock_.now();
  std::lock_guard lk(mu_);
  Json list = Json::array();
  for (const auto& [id, d] : devices_) list.push_back(deviceJsonLocked(d, now));
  return jsonReply(200, Json{{"devices", list}});
}

ServerResponse Service::adminDevice(const AdminCall& c) {
  TimePoint now = clock_.now();
  std::lock_guard lk(mu_);
  auto d = devices_.find(c.args.at(0));
  if (d == devices_.end()) return errorReply(404, "unknown device");
  return jsonReply(200, deviceJsonLocked(d->second, now));
}

ServerResponse Service::adminDeviceStatus(const AdminCall& c) {
  // Everything known of one device: what the device list says of it, its
  // commands with their reports, and the newest health, logs and screenshot
  // it sent. Only what the device sent is shown, as it sent it.
  const std::string& id = c.args.at(0);
  TimePoint now = clock_.now();
  Json out;
  {
    std::lock_guard lk(mu_);
    auto d = devices_.find(id);
    if (d == devices_.end()) return errorReply(404, "unknown device");
    out = deviceJsonLocked(d->second, now);
    out["onlineWindowSeconds"] = opt_.onlineWindow.count();
    out["commands"] = deviceCommandsJsonLocked(id);
    out["commandsTotal"] = std::count_if(commands_.begin(), commands_.end(),
                                         [&](const Command& cmd) { return cmd.deviceId == id; });
  }
  out["health"] = nullptr;
  if (auto h = latestRecord("health", id)) out["health"] = Json{{"receivedAt", h->receivedAt}, {"payload", h->data}};
  out["logs"] = recentLogsJson(id);
  out["screenshot"] = nullptr;
  if (auto s = latestRecord("screenshots", id))
    out["screenshot"] = Json{{"id", s->id},
                             {"receivedAt", s->receivedAt},
                             {"bytes", jsonInt(s->data, "bytes")},
                             {"contentType", jsonString(s->data, "contentType")},
                             {"url", "/admin/devices/" + idSegment(id) + "/screenshot"}};
  return jsonReply(200, out);
}

ServerResponse Service::adminDeviceScreenshot(const AdminCall& c) {
  // The device's newest screenshot itself.
  const std::string& id = c.args.at(0);
  {
    std::lock_guard lk(mu_);
    if (!devices_.contains(id)) return errorReply(404, "unknown device");
  }
  auto shot = latestRecord("screenshots", id);
  if (!shot) return errorReply(404, "no screenshot from this device yet");
  std::string file = jsonString(shot->data, "file");
  if (!isSafeId(file)) return errorReply(404, "no screenshot from this device yet");
  return imageFile(opt_.dataDir / "screenshots" / file);
}

ServerResponse Service::adminNoSuchDevice(const AdminCall&) {
  // Nothing is read below a device.
  return errorReply(404, "unknown device");
}

ServerResponse Service::adminPairing(const AdminCall&) {
  TimePoint now = clock_.now();
  std::lock_guard lk(mu_);
  std::vector<const PairRequest*> list;
  for (const auto& [c, p] : pairing_) list.push_back(&p);
  std::sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->createdAt > b->createdAt; });
  Json out = Json::array();
  for (auto* p : list) out.push_back(pairRequestJsonLocked(*p, now));
  return jsonReply(200, Json{{"requests", out}});
}

ServerResponse Service::adminInstallCodes(const AdminCall&) {
  std::lock_guard lk(mu_);
  Json out = Json::array();
  for (const auto& [c, ic] : installCodes_)
    out.push_back(Json{{"code", maskCode(ic.code)}, {"maxUses", ic.maxUses}, {"uses", ic.uses}});
  return jsonReply(200, Json{{"installCodes", out}});
}

ServerResponse Service::adminPlaylist(const AdminCall& c) {
  // No id: the default playlist.
  auto pl = content_.playlist(c.args.empty() ? "" : c.args[0]);
  if (!pl) return errorReply(500, pl.error().message());
  if (!*pl) return errorReply(404, "no such playlist");
  return jsonReply(200, Json{{"playlist", **pl}});
}

ServerResponse Service::adminPlaylists(const AdminCall&) {
  auto def = content_.playlist("");
  return jsonReply(200, Json{{"default", def && *def ? **def : Json(nullptr)}, {"playlists", content_.playlistIds()}});
}

ServerResponse Service::adminLayouts(const AdminCall&) {
  Json out = Json::array();
  for (const auto& id : content_.layoutIds()) {
    auto l = content_.layout(id);
    Json e{{"id", id}};
    if (!l) e["error"] = l.error().message();
    else if (*l) e["name"] = (**l)["name"], e["pages"] = (**l)["pages"].size();
    out.push_back(e);
  }
  return jsonReply(200, Json{{"layouts", out}});
}

ServerResponse Service::adminLayout(const AdminCall& c) {
  auto l = content_.layout(c.args.at(0));
  if (!l) return errorReply(500, l.error().message());
  if (!*l) return errorReply(404, "unknown layout");
  return jsonReply(200, Json{{"layout", **l}});
}

ServerResponse Service::adminBelowLayout(const AdminCall& c) {
  // Nothing is read below a layout, but a layout that cannot be read is
  // reported as such.
  auto l = content_.layout(c.args.at(0));
  if (!l) return errorReply(500, l.error().message());
  return errorReply(404, "unknown layout");
}

ServerResponse Service::adminMedia(const AdminCall&) {
  Json out = Json::array();
  for (const auto& m : content_.mediaList())
    out.push_back(Json{{"id", m.id},
                       {"file", m.file},
                       {"contentType", m.contentType},
                       {"present", !m.path.empty()},
                       {"url", "/media-files/" + m.file}});
  return jsonReply(200, Json{{"assets", out}});
}

ServerResponse Service::adminCommands(const AdminCall& c) {
  // With an id: that one command, if it passes the filters too.
  const std::string* one = c.args.empty() ? nullptr : &c.args[0];
  std::string deviceId = c.req.queryValue("deviceId");
  std::string status = toUpper(c.req.queryValue("status"));
  std::lock_guard lk(mu_);
  Json out = Json::array();
  for (auto cmd = commands_.rbegin(); cmd != commands_.rend(); ++cmd) {
    if (one && cmd->id != *one) continue;
    if ((!deviceId.empty() && cmd->deviceId != deviceId) || (!status.empty() && cmd->status != status)) continue;
    Json j = commandJson(*cmd);
    j["deviceId"] = cmd->deviceId;
    j["updatedAt"] = timeText(cmd->updatedAt);
    j["reports"] = cmd->reports;
    out.push_back(j);
  }
  if (one) return out.empty() ? errorReply(404, "unknown command") : jsonReply(200, out[0]);
  return jsonReply(200, Json{{"commands", out}});
}

ServerResponse Service::adminImage(const AdminCall& c) {
  const std::string& kind = c.segments.at(1);  // screenshots or camera-snapshots
  std::string file;
  for (const auto& r : listRecords(kind, c.req))
    if (r["id"] == c.args.at(0)) file = r["data"].value("file", "");
  if (file.empty() || !isSafeId(file)) return errorReply(404, "unknown image");
  return imageFile(opt_.dataDir / kind / file);
}

ServerResponse Service::adminRecords(const AdminCall& c) {
  const std::string& kind = c.segments.at(1);
  return jsonReply(200, Json{{kind, listRecords(kind, c.req)}});
}

ServerResponse Service::adminUpdateManifest(const AdminCall&) {
  std::lock_guard lk(mu_);
  return jsonReply(200, Json{{"manifest", updateManifest_}});
}

ServerResponse Service::adminOverrides(const AdminCall&) {
  std::lock_guard lk(mu_);
  return jsonReply(200, Json{{"overrides", Json(overrides_)}});
}

ServerResponse Service::adminCameras(const AdminCall&) {
  std::lock_guard lk(mu_);
  return jsonReply(200, Json{{"cameras", Json(cameras_)}});
}

ServerResponse Service::adminRemoteSessions(const AdminCall&) {
  std::lock_guard lk(mu_);
  Json out = Json::array();
  for (const auto& [id, s] : remoteSessions_)
    out.push_back(Json{{"sessionId", s.id},
                       {"deviceId", s.deviceId},
                       {"expiresAt", timeText(s.expiresAt)},
                       {"tokensIssued", s.tokensIssued},
                       {"failure", s.failure}});
  return jsonReply(200, Json{{"sessions", out}});
}

// ---------------------------------------------------------------- writing
// A write that changed the state saves it once its lock is released.

ServerResponse Service::adminApprove(const AdminCall& c) { return adminDecide(c, true); }

ServerResponse Service::adminReject(const AdminCall& c) { return adminDecide(c, false); }

ServerResponse Service::adminDecide(const AdminCall& c, bool approve) {
  if (!c.body.is_object()) return errorReply(400, "body must be a JSON object");
  std::string code = toUpper(trimSpace(jsonString(c.body, "code")));
  if (code.empty()) return errorReply(400, "code is required");
  TimePoint now = clock_.now();
  ServerResponse reply;
  {
    std::lock_guard lk(mu_);
    auto it = pairing_.find(code);
    if (it == pairing_.end()) return errorReply(404, "unknown pairing code");
    PairRequest& p = it->second;
    if (p.status != "pending" || now >= p.expiresAt)
      return errorReply(409, "pairing code is not pending (" + pairRequestJsonLocked(p, now)["status"].get<std::string>() + ")");
    if (approve) {
      approveLocked(p, "approval", now);
      say("pairing: code {} approved for device {}", p.code, quote(p.deviceId));
      reply = jsonReply(200, Json{{"approved", true}, {"deviceId", p.deviceId}});
    } else {
      p.status = "superseded";
      reply = jsonReply(200, Json{{"rejected", true}, {"deviceId", p.deviceId}});
    }
    ++stateGen_;
  }
  save();
  return reply;
}

ServerResponse Service::adminRevokeDevice(const AdminCall& c) {
  TimePoint now = clock_.now();
  ServerResponse reply;
  {
    std::lock_guard lk(mu_);
    auto d = devices_.find(c.args.at(0));
    if (d == devices_.end()) return errorReply(404, "unknown device");
    revokeDeviceLocked(d->first);
    say("device {} revoked", quote(d->first));
    reply = jsonReply(200, deviceJsonLocked(d->second, now));
  }
  save();
  return reply;
}

ServerResponse Service::adminUpdateDevice(const AdminCall& c) {
  const Json& body = c.body;
  TimePoint now = clock_.now();
  ServerResponse reply;
  {
    std::lock_guard lk(mu_);
    auto d = devices_.find(c.args.at(0));
    if (d == devices_.end()) return errorReply(404, "unknown device");
    if (!body.is_object()) return errorReply(400, "body must be a JSON object");
    Device updated = d->second;
    if (auto v = body.find("playerEnabled"); v != body.end()) {
      if (!v->is_boolean()) return errorReply(400, "playerEnabled must be true or false");
      updated.playerEnabled = v->get<bool>();
    }
    if (auto v = body.find("name"); v != body.end()) {
      if (!v->is_string()) return errorReply(400, "name must be a string");
      updated.name = v->get<std::string>();
    }
    if (auto v = body.find("playlistId"); v != body.end()) {
      // null: no playlist at all; "": the default playlist; else a playlist id.
      if (v->is_null()) updated.playlistId = "none";
      else if (!v->is_string()) return errorReply(400, "playlistId must be a string or null");
      else updated.playlistId = v->get<std::string>();
      if (!updated.playlistId.empty() && updated.playlistId != "none") {
        auto pl = content_.playlist(updated.playlistId);
        if (!pl || !*pl) return errorReply(400, "unknown playlist " + updated.playlistId);
      }
    }
    d->second = updated;
    ++stateGen_;
    reply = jsonReply(200, deviceJsonLocked(d->second, now));
  }
  save();
  return reply;
}

ServerResponse Service::adminDeleteDevice(const AdminCall& c) {
  std::string id;
  {
    std::lock_guard lk(mu_);
    auto d = devices_.find(c.args.at(0));
    if (d == devices_.end()) return errorReply(404, "unknown device");
    id = d->first;
    revokeDeviceLocked(id);
    std::erase_if(tokens_, [&](const auto& kv) { return kv.second.deviceId == id; });
    std::erase_if(commands_, [&](const Command& cmd) { return cmd.deviceId == id && cmd.status == "PENDING"; });
    devices_.erase(id);
  }
  {
    // A device paired again under the same id starts with an empty status.
    std::lock_guard lk(recordsMu_);
    for (auto& [kind, byDevice] : latest_) byDevice.erase(id);
  }
  save();
  return jsonReply(200, Json{{"deleted", id}});
}

ServerResponse Service::adminOtherDeviceWrite(const AdminCall& c) {
  // Any other write below a device: the device is looked up first.
  std::lock_guard lk(mu_);
  if (!devices_.contains(c.args.at(0))) return errorReply(404, "unknown device");
  return errorReply(404, "not found");
}

ServerResponse Service::adminAddInstallCode(const AdminCall& c) {
  const Json& body = c.body;
  if (!body.is_object()) return errorReply(400, "body must be a JSON object");
  std::string code = toUpper(trimSpace(jsonString(body, "code")));
  if (!validInstallCode(code)) return errorReply(400, "code must be 4 to 64 letters, digits or hyphens");
  auto maxUses = body.find("maxUses");
  if (maxUses != body.end() && (!maxUses->is_number_integer() || maxUses->get<int64_t>() < 0))
    return errorReply(400, "maxUses must be a whole number, 0 for unlimited");
  int limit = maxUses == body.end() ? 0 : static_cast<int>(maxUses->get<int64_t>());
  {
    std::lock_guard lk(mu_);
    installCodes_[code] = InstallCode{code, limit, 0};
    ++stateGen_;
  }
  save();
  return jsonReply(200, Json{{"code", maskCode(code)}, {"maxUses", limit}});
}

ServerResponse Service::adminDeleteInstallCode(const AdminCall& c) {
  {
    std::lock_guard lk(mu_);
    if (installCodes_.erase(toUpper(c.args.at(0))) == 0) return errorReply(404, "unknown installation code");
    ++stateGen_;
  }
  save();
  return jsonReply(200, Json{{"deleted", true}});
}

ServerResponse Service::adminPutLayout(const AdminCall& c) {
  const Json& body = c.body;
  Json record = body.contains("layout") && body.size() == 1 ? body["layout"] : body;
  auto r = content_.putLayout(c.args.at(0), record);
  if (!r) return errorReply(400, r.error().message());
  return jsonReply(200, Json{{"layout", *r}});
}

ServerResponse Service::adminRevertLayout(const AdminCall& c) {
  if (!content_.removeLayoutEdit(c.args.at(0))) return errorReply(404, "no run-time edit of this layout");
  return jsonReply(200, Json{{"reverted", c.args[0]}});
}

ServerResponse Service::adminPutPlaylist(const AdminCall& c) {
  // No id: the default playlist.
  const Json& body = c.body;
  Json record = body.contains("playlist") && body.size() == 1 ? body["playlist"] : body;
  auto r = content_.putPlaylist(c.args.empty() ? "" : c.args[0], record);
  if (!r) return errorReply(400, r.error().message());
  return jsonReply(200, Json{{"playlist", *r}});
}

ServerResponse Service::adminRevertPlaylist(const AdminCall& c) {
  std::string id = c.args.empty() ? "" : c.args[0];
  if (!content_.removePlaylistEdit(id)) return errorReply(404, "no run-time edit of this playlist");
  return jsonReply(200, Json{{"reverted", id.empty() ? "default" : id}});
}

ServerResponse Service::adminQueueCommand(const AdminCall& c) {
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
  TimePoint now = clock_.now();
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    if (!all) {
      if (deviceId.empty()) return errorReply(400, "deviceId (or \"all\": true) is required");
      if (!devices_.contains(deviceId)) return errorReply(404, "unknown device");
    }
    ids = queueCommandLocked(deviceId, all, type, payload, now);
  }
  save();
  return jsonReply(200, Json{{"commands", ids}});
}

ServerResponse Service::adminCancelCommand(const AdminCall& c) {
  TimePoint now = clock_.now();
  ServerResponse reply;
  {
    std::lock_guard lk(mu_);
    auto cmd = std::find_if(commands_.begin(), commands_.end(), [&](const Command& x) { return x.id == c.args.at(0); });
    if (cmd == commands_.end()) return errorReply(404, "unknown command");
    if (cmd->status != "PENDING") return errorReply(409, "command was already picked up");
    cmd->status = "CANCELLED";
    cmd->updatedAt = now;
    ++stateGen_;
    reply = jsonReply(200, commandJson(*cmd));
  }
  save();
  return reply;
}

ServerResponse Service::adminSetUpdateManifest(const AdminCall& c) {
  const Json& body = c.body;
  ServerResponse reply;
  {
    std::lock_guard lk(mu_);
    if (!body.is_object()) return errorReply(400, "manifest must be a JSON object");
    if (auto u = body.find("updateAvailable"); u != body.end() && !u->is_boolean())
      return errorReply(400, "updateAvailable must be true or false");
    updateManifest_ = body;
    ++stateGen_;
    reply = jsonReply(200, Json{{"manifest", updateManifest_}});
  }
  save();
  return reply;
}

ServerResponse Service::adminClearUpdateManifest(const AdminCall&) {
  ServerResponse reply;
  {
    std::lock_guard lk(mu_);
    updateManifest_ = nullptr;
    ++stateGen_;
    reply = jsonReply(200, Json{{"manifest", updateManifest_}});
  }
  save();
  return reply;
}

namespace {
// Overrides and camera lists are kept per device, or for all under "*".
std::string deviceKey(const ServerRequest& req, const Json& body) {
  std::string key = req.queryValue("deviceId");
  if (key.empty()) key = jsonString(body, "deviceId");
  if (key.empty()) key = "*";
  return key;
}
}  // namespace

ServerResponse Service::adminSetOverride(const AdminCall& c) {
  const Json& body = c.body;
  std::string key = deviceKey(c.req, body);
  if (!body.is_object()) return errorReply(400, "body must be a JSON object");
  std::string layoutId = jsonString(body, "layoutId");
  if (!isSafeId(layoutId)) return errorReply(400, "layoutId is required");
  auto l = content_.layout(layoutId);
  if (!l || !*l) return errorReply(400, "unknown layout " + layoutId);
  TimePoint now = clock_.now();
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
  ServerResponse reply;
  {
    std::lock_guard lk(mu_);
    overrides_[key] = Json{{"triggerId", trigger}, {"layoutId", layoutId}, {"expiresAt", formatRfc3339Utc(expires)}};
    ++stateGen_;
    reply = jsonReply(200, Json{{"override", overrides_[key]}});
  }
  save();
  return reply;
}

ServerResponse Service::adminClearOverride(const AdminCall& c) {
  std::string key = deviceKey(c.req, c.body);
  {
    std::lock_guard lk(mu_);
    overrides_.erase(key);
    ++stateGen_;
  }
  save();
  return jsonReply(200, Json{{"override", nullptr}});
}

ServerResponse Service::adminSetCameras(const AdminCall& c) {
  const Json& body = c.body;
  std::string key = deviceKey(c.req, body);
  Json list = body.is_array() ? body : jsonArray(body, "cameras");
  if (!body.is_array() && !(body.is_object() && body.contains("cameras") && body["cameras"].is_array()))
    return errorReply(400, "cameras must be a list");
  for (const auto& cam : list)
    if (!cam.is_object() || jsonString(cam, "id").empty()) return errorReply(400, "every camera needs an id");
  {
    std::lock_guard lk(mu_);
    cameras_[key] = list;
    ++stateGen_;
  }
  save();
  return jsonReply(200, Json{{"cameras", list}});
}

ServerResponse Service::adminClearCameras(const AdminCall& c) {
  std::string key = deviceKey(c.req, c.body);
  {
    std::lock_guard lk(mu_);
    cameras_.erase(key);
    ++stateGen_;
  }
  save();
  return jsonReply(200, Json{{"cameras", Json::array()}});
}

ServerResponse Service::adminStartRemoteSupport(const AdminCall& c) {
  const Json& body = c.body;
  if (!body.is_object()) return errorReply(400, "body must be a JSON object");
  std::string deviceId = jsonString(body, "deviceId");
  int64_t ttl = body.contains("ttlSeconds") ? jsonInt(body, "ttlSeconds") : 900;
  if (ttl <= 0 || ttl > 24 * 3600) return errorReply(400, "ttlSeconds must be between 1 and 86400");
  TimePoint now = clock_.now();
  ServerResponse reply;
  {
    std::lock_guard lk(mu_);
    if (!devices_.contains(deviceId)) return errorReply(404, "unknown device");
    RemoteSession s{"rs-" + randomHex(8), deviceId, now + std::chrono::seconds(ttl), 0, ""};
    remoteSessions_[s.id] = s;
    auto ids = queueCommandLocked(deviceId, false, "REMOTE_SUPPORT_START",
                                  Json{{"sessionId", s.id}, {"expiresAt", formatRfc3339Utc(s.expiresAt)}}, now);
    reply = jsonReply(200, Json{{"sessionId", s.id}, {"expiresAt", formatRfc3339Utc(s.expiresAt)}, {"commandId", ids.at(0)}});
  }
  save();
  return reply;
}

}  // namespace ostrel::service
