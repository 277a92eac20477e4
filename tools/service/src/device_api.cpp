#include "device_api.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/text.hpp"
#include "builds.hpp"
#include "commands.hpp"
#include "content.hpp"
#include "records.hpp"
#include "registry.hpp"
#include "remote_relay.hpp"
#include "settings.hpp"
#include "update/versions.hpp"

namespace ostrel::service {

// ---------------------------------------------------------------- pairing

ServerResponse DeviceApi::pairRequest(const ServerRequest& req) {
  auto body = objectBody(req);
  if (!body) return errorReply(400, body.error().message());
  auto deviceId = optString(*body, "deviceId");
  auto deviceName = optString(*body, "deviceName");
  auto platform = optString(*body, "platform");
  auto installCode = optString(*body, "installationCode");
  for (auto* r : {&deviceId, &deviceName, &platform, &installCode})
    if (!*r) return errorReply(400, r->error().message());
  std::string id = trimSpace(*deviceId);
  if (id.empty()) return errorReply(400, "deviceId is required");
  if (id.size() > 200) return errorReply(400, "deviceId is too long");
  // Installation codes are compared without regard to letter case: installers
  // type them by hand, and the codes are made of letters, digits and hyphens.
  DeviceRegistry::PairingAsk ask{id, trimSpace(*deviceName), trimSpace(*platform), toUpper(trimSpace(*installCode)),
                                 req.remoteAddress};
  auto reply = p_.registry.requestPairing(ask, p_.clock.now());
  if (!reply) return refusalReply(reply.error());
  p_.save();
  return jsonReply(200, *reply);
}

ServerResponse DeviceApi::pairStatus(const ServerRequest& req) {
  std::string deviceId = trimSpace(req.queryValue("deviceId"));
  std::string code = toUpper(trimSpace(req.queryValue("pairingCode")));
  std::string secret = req.queryValue("requestSecret");
  if (deviceId.empty() || code.empty()) return errorReply(400, "deviceId and pairingCode are required");
  bool changed = false;
  auto reply = p_.registry.pairingStatus(deviceId, code, secret, p_.clock.now(), changed);
  if (!reply) return refusalReply(reply.error());
  if (changed) p_.save();
  return jsonReply(200, *reply);
}

// ---------------------------------------------------------------- files without a token

ServerResponse DeviceApi::mediaFile(const ServerRequest& req) {
  auto name = pathUnescape(req.path.substr(std::string_view("/media-files/").size()));
  if (!name) return errorReply(400, "malformed file name");
  auto p = p_.content.mediaFile(*name);
  if (!p) return errorReply(404, "unknown media file");
  auto bytes = readFile(*p);
  if (!bytes) return errorReply(500, "could not read the media file");
  ServerResponse r;
  r.status = 200;
  r.body = std::move(*bytes);
  r.headers.emplace_back("Content-Type", contentTypeForFile(*name));
  return r;
}

ServerResponse DeviceApi::buildFile(const ServerRequest& req) { return p_.builds.file(req); }

// ---------------------------------------------------------------- with a token

std::span<const DeviceApi::DeviceRoute> DeviceApi::routes() {
  static constexpr DeviceRoute routes[] = {
      {"POST", "/api/device/heartbeat", &DeviceApi::heartbeat},
      {"POST", "/player/token/refresh", &DeviceApi::refreshToken},
      {"POST", "/player/health", &DeviceApi::healthReport},
      {"POST", "/player/playback", &DeviceApi::playbackReport},
      {"POST", "/player/logs", &DeviceApi::logReport},
      {"POST", "/player/screenshot", &DeviceApi::screenshotReport},
      {"POST", "/player/camera-snapshot", &DeviceApi::cameraSnapshotReport},
      {"POST", "/player/vision/counts", &DeviceApi::visionCounts},
      {"POST", "/player/commands/{}/report", &DeviceApi::commandReport},
      {"POST", "/player/remote-support/{}/token", &DeviceApi::remoteSupportToken},
      {"POST", "/player/remote-support/{}/failure", &DeviceApi::remoteSupportFailure},
      {"POST", "/player/remote-support/{}/{}", &DeviceApi::remoteSupportOther},
      {"GET", "/player/playlist", &DeviceApi::playlist},
      {"GET", "/player/layouts/{}", &DeviceApi::layout},
      {"GET", "/player/media/{}", &DeviceApi::media},
      {"GET", "/player/commands", &DeviceApi::pendingCommands},
      {"GET", "/player/update/manifest", &DeviceApi::updateManifest},
      {"GET", "/player/ai-triggers/active", &DeviceApi::activeOverride},
      {"GET", "/player/cameras", &DeviceApi::cameras},
  };
  return routes;
}

ServerResponse DeviceApi::handle(const ServerRequest& req) {
  std::string h = trimSpace(req.header("Authorization"));
  if (h.size() < 7 || !equalsFold(h.substr(0, 7), "bearer ")) return errorReply(401, "missing bearer token");
  std::string token = trimSpace(h.substr(7));
  if (token.empty()) return errorReply(401, "missing bearer token");
  auto who = p_.registry.authenticate(token, req.remoteAddress, p_.clock.now());
  if (!who) return refusalReply(who.error());
  std::span<const DeviceRoute> table = routes();
  if (!anyRouteTakes(table, req.method)) return methodNotAllowed(methodsOf(table));
  // Everything a device posts is a JSON object; a malformed body is refused
  // before its path is looked at.
  Json body = Json::object();
  if (req.method == "POST") {
    auto b = objectBody(req);
    if (!b) return errorReply(400, b.error().message());
    body = std::move(*b);
  }
  RouteArgs args;
  const DeviceRoute* r = findRoute(table, req.method, args, [&](std::string_view pattern, RouteArgs& a) {
    return matchPath(pattern, req.path, a);
  });
  if (!r) return errorReply(404, "not found");
  return (this->*(r->handler))(Call{req, *who, body, args});
}

ServerResponse DeviceApi::heartbeat(const Call& c) {
  TimePoint now = p_.clock.now();
  p_.registry.noteHeartbeat(c.deviceId, now);
  Record rec = RecordLog::make(c.deviceId, now);
  rec.data = Json{{"address", c.req.remoteAddress}};
  p_.records.add("heartbeats", std::move(rec));
  return okReply();
}

ServerResponse DeviceApi::refreshToken(const Call& c) {
  // The old token stays valid until its own expiry: if this reply is lost,
  // the device can still ask again with it.
  Json reply = p_.registry.refreshToken(c.deviceId, p_.clock.now());
  p_.save();
  return jsonReply(200, reply);
}

ServerResponse DeviceApi::healthReport(const Call& c) {
  Record rec = RecordLog::make(c.deviceId, p_.clock.now());
  if (auto v = jsonFind(c.body, "version"); v && v->is_string()) p_.registry.noteVersion(c.deviceId, v->get<std::string>());
  rec.data = c.body;
  p_.records.add("health", std::move(rec));
  return okReply();
}

ServerResponse DeviceApi::playbackReport(const Call& c) {
  const Json& b = c.body;
  auto layoutId = optString(b, "layoutId");
  auto source = optString(b, "source");
  auto startedAt = optString(b, "startedAt");
  for (auto* r : {&layoutId, &source, &startedAt})
    if (!*r) return errorReply(400, r->error().message());
  auto dur = b.find("durationSeconds");
  if (dur == b.end() || !dur->is_number_integer() || dur->get<int64_t>() < 0)
    return errorReply(400, "durationSeconds must be a whole number of seconds, 0 or more");
  if (source->empty()) return errorReply(400, "source is required");
  if (!parseRfc3339(*startedAt)) return errorReply(400, "startedAt must be an RFC 3339 time");
  Record rec = RecordLog::make(c.deviceId, p_.clock.now());
  rec.data = Json{{"layoutId", *layoutId},
                  {"source", *source},
                  {"durationSeconds", dur->get<int64_t>()},
                  {"startedAt", *startedAt}};
  p_.records.add("playback", std::move(rec));
  return okReply();
}

ServerResponse DeviceApi::logReport(const Call& c) {
  auto it = c.body.find("text");
  if (it == c.body.end() || !it->is_string()) return errorReply(400, "text must be a string");
  std::string text = it->get<std::string>();
  Record rec = RecordLog::make(c.deviceId, p_.clock.now());
  rec.data = Json{{"text", text}, {"lines", text.empty() ? 0 : std::count(text.begin(), text.end(), '\n') + 1}};
  p_.records.add("logs", std::move(rec));
  return okReply();
}

// A detector's people count for one camera: the newest one per camera is kept.
ServerResponse DeviceApi::visionCounts(const Call& c) {
  auto id = optString(c.body, "cameraId");
  if (!id || id->empty()) return errorReply(400, "cameraId must be a non-empty string");
  auto count = c.body.find("count");
  if (count == c.body.end() || !count->is_number_integer() || count->get<int64_t>() < 0)
    return errorReply(400, "count must be a whole number of at least 0");
  auto at = optString(c.body, "at");
  if (!at) return errorReply(400, at.error().message());
  const std::string received = timeText(p_.clock.now());
  p_.settings.noteCount(c.deviceId, *id, count->get<int64_t>(), at->empty() ? received : *at, received);
  return okReply();
}

ServerResponse DeviceApi::screenshotReport(const Call& c) { return imageReport(c, false); }

ServerResponse DeviceApi::cameraSnapshotReport(const Call& c) { return imageReport(c, true); }

ServerResponse DeviceApi::imageReport(const Call& c, bool camera) {
  const Json& b = c.body;
  Record rec = RecordLog::make(c.deviceId, p_.clock.now());
  auto it = b.find("imageBase64");
  if (it == b.end() || !it->is_string() || it->get<std::string>().empty())
    return errorReply(400, "imageBase64 must be a non-empty string");
  auto bytes = base64Decode(it->get_ref<const std::string&>());
  if (!bytes) return errorReply(400, "imageBase64 is not valid Base64");
  std::string contentType = "image/jpeg";
  std::string cameraId;
  if (camera) {
    auto id = optString(b, "cameraId");
    if (!id || id->empty()) return errorReply(400, "cameraId must be a non-empty string");
    cameraId = *id;
  } else {
    auto ct = optString(b, "contentType");
    if (!ct) return errorReply(400, ct.error().message());
    if (!ct->empty()) contentType = toLower(*ct);
    if (!startsWith(contentType, "image/")) return errorReply(400, "contentType must be an image type");
  }
  std::string ext = contentType == "image/png" ? ".png" : contentType == "image/jpeg" ? ".jpg" : ".bin";
  std::string kind = camera ? "camera-snapshots" : "screenshots";
  rec.id = (camera ? "cam-" : "shot-") + std::to_string(p_.records.nextId()) + "-" + randomHex(3);
  std::string file = rec.id + ext;
  auto w = writeFileAtomic(p_.options.dataDir / kind / file, *bytes, 0644, true);
  if (!w) return errorReply(500, "could not store the image: " + w.error().message());
  rec.data = Json{{"contentType", contentType}, {"bytes", bytes->size()}, {"file", file}};
  if (camera) rec.data["cameraId"] = cameraId;
  p_.records.add(kind, std::move(rec));
  return okReply();
}

ServerResponse DeviceApi::commandReport(const Call& c) {
  const Json& b = c.body;
  const std::string& commandId = c.args.at(0);
  TimePoint now = p_.clock.now();
  Record rec = RecordLog::make(c.deviceId, now);
  auto status = optString(b, "status");
  if (!status) return errorReply(400, status.error().message());
  std::string st = toUpper(trimSpace(*status));
  if (st != "ACKED" && st != "COMPLETED" && st != "FAILED")
    return errorReply(400, "status must be ACKED, COMPLETED or FAILED");
  Json result = Json::object();
  if (auto r = b.find("result"); r != b.end() && !r->is_null()) {
    if (!r->is_object()) return errorReply(400, "result must be an object");
    result = *r;
  }
  auto err = optString(b, "error");
  if (!err) return errorReply(400, err.error().message());
  auto type = p_.commands.report(commandId, c.deviceId, st, result, *err, rec.receivedAt, now);
  if (!type) return refusalReply(type.error());
  // A screen told to pair again has dropped its token: its tokens are
  // retired so that its new pairing request is taken (not refused as a
  // second holder of a live token).
  if (*type == "RE_PAIR" && st == "COMPLETED") p_.registry.revoke(c.deviceId);
  rec.id = commandId;
  rec.data = Json{{"commandId", commandId}, {"type", *type}, {"status", st}, {"result", result}};
  if (!err->empty()) rec.data["error"] = *err;
  p_.records.add("command-reports", std::move(rec));
  p_.save();
  return okReply();
}

ServerResponse DeviceApi::remoteSupportToken(const Call& c) {
  auto sid = pathUnescape(c.args.at(0));
  if (!sid) return errorReply(400, "malformed session id");
  auto reply = p_.remote.issueToken(*sid, c.deviceId);
  if (!reply) return refusalReply(reply.error());
  return jsonReply(200, *reply);
}

ServerResponse DeviceApi::remoteSupportFailure(const Call& c) {
  auto sid = pathUnescape(c.args.at(0));
  if (!sid) return errorReply(400, "malformed session id");
  Record rec = RecordLog::make(c.deviceId, p_.clock.now());
  auto reason = optString(c.body, "reason");
  if (!reason) return errorReply(400, reason.error().message());
  if (auto refused = p_.remote.recordFailure(*sid, c.deviceId, *reason)) return refusalReply(*refused);
  rec.id = *sid;
  rec.data = Json{{"sessionId", *sid}, {"reason", *reason}};
  p_.records.add("remote-support-failures", std::move(rec));
  p_.save();
  return okReply();
}

ServerResponse DeviceApi::remoteSupportOther(const Call& c) {
  // A session action this service does not know; a malformed session id is
  // still the first thing reported.
  if (!pathUnescape(c.args.at(0))) return errorReply(400, "malformed session id");
  return errorReply(404, "not found");
}

ServerResponse DeviceApi::playlist(const Call& c) {
  auto [playlistId, enabled] = p_.registry.playback(c.deviceId);
  Json unpaired{{"playlist", nullptr}, {"source", "unpaired"}, {"playerEnabled", enabled}};
  if (playlistId == "none") return jsonReply(200, unpaired);
  auto pl = p_.content.playlist(playlistId);
  if (!pl) return errorReply(500, pl.error().message());
  if (!*pl) return jsonReply(200, unpaired);
  const Json& p = **pl;
  Json items = Json::array();
  int order = 0;
  for (const auto& item : p["items"]) {
    std::string layoutId = item["layoutId"].get<std::string>();
    Json layoutName = "";
    int64_t w = 0, h = 0;
    if (auto l = p_.content.layout(layoutId); l && *l) {
      layoutName = (**l)["name"];
      w = (**l)["canvasWidth"].get<int64_t>();
      h = (**l)["canvasHeight"].get<int64_t>();
    }
    items.push_back(Json{{"id", item["id"]},
                         {"layoutId", layoutId},
                         {"layoutName", layoutName},
                         {"canvasWidth", w},
                         {"canvasHeight", h},
                         {"durationSeconds", item["durationSeconds"]},
                         {"orderIndex", order++}});
  }
  Json reply{{"playlist", Json{{"id", p["id"]}, {"name", p["name"]}, {"items", items}}},
             {"source", playlistId.empty() ? "default" : "device"},
             {"playerEnabled", enabled}};
  std::string fallback = jsonString(p, "fallbackVideoUrl");
  if (startsWith(fallback, "/")) fallback = base(c.req) + fallback;
  if (!fallback.empty()) reply["fallbackVideoUrl"] = fallback;
  return jsonReply(200, reply);
}

ServerResponse DeviceApi::layout(const Call& c) {
  auto id = pathUnescape(c.args.at(0));
  if (!id) return errorReply(400, "malformed layout id");
  auto l = p_.content.layout(*id);
  if (!l) return errorReply(500, l.error().message());
  if (!*l) return errorReply(404, "unknown layout");
  prepareLayoutForDevice(**l, base(c.req));
  return jsonReply(200, Json{{"layout", **l}});
}

ServerResponse DeviceApi::media(const Call& c) {
  auto id = pathUnescape(c.args.at(0));
  if (!id) return errorReply(400, "malformed asset id");
  auto m = p_.content.media(*id);
  if (!m || m->path.empty()) return errorReply(404, "unknown asset");
  std::string url = base(c.req) + "/media-files/" + m->file;
  return jsonReply(200, Json{{"url", url}, {"playbackUrl", url}, {"fileKey", "media/" + m->file}});
}

ServerResponse DeviceApi::pendingCommands(const Call& c) {
  return jsonReply(200, Json{{"playerId", c.deviceId}, {"commands", p_.commands.pendingFor(c.deviceId)}});
}

ServerResponse DeviceApi::updateManifest(const Call& c) {
  std::string current = c.req.queryValue("current");
  if (!current.empty()) p_.registry.noteVersion(c.deviceId, current);
  // A manifest set through admin goes to every device as it is.
  if (auto set = p_.settings.manifest()) return jsonReply(200, *set);
  // The player installs whatever is marked available, so only a build newer
  // than the one it runs is offered.
  std::string latest = current;
  if (auto build = p_.builds.published(c.req.queryValue("platform"))) {
    std::string version = jsonString(*build, "version");
    if (compareVersions(version, current) > 0) {
      Json offer = *build;
      offer["updateAvailable"] = true;
      offer["latestVersion"] = version;
      offer["url"] = absoluteUrl(jsonString(*build, "url"), base(c.req));
      if (!offer.contains("mandatory") || !offer["mandatory"].is_boolean()) offer["mandatory"] = false;
      if (!offer.contains("notes") || !offer["notes"].is_string()) offer["notes"] = "";
      return jsonReply(200, offer);
    }
    latest = version;
  }
  return jsonReply(200, Json{{"updateAvailable", false},
                             {"version", ""},
                             {"url", ""},
                             {"sha256", ""},
                             {"signature", ""},
                             {"mandatory", false},
                             {"notes", ""},
                             {"latestVersion", latest}});
}

ServerResponse DeviceApi::activeOverride(const Call& c) {
  return jsonReply(200, Json{{"override", p_.settings.activeOverride(c.deviceId, p_.clock.now())}});
}

ServerResponse DeviceApi::cameras(const Call& c) {
  return jsonReply(200, Json{{"cameras", p_.settings.camerasFor(c.deviceId)}});
}

}  // namespace ostrel::service
