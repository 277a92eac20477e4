#include "service.hpp"

#include <algorithm>
#include <fstream>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "update/versions.hpp"
#include "util.hpp"

namespace ostrel::service {

namespace {

ServerResponse okReply() { return jsonReply(200, Json{{"ok", true}}); }

ServerResponse methodNotAllowed(const std::string& allow) {
  auto r = errorReply(405, "method not allowed");
  r.headers.emplace_back("Allow", allow);
  return r;
}

// A request body that must be a JSON object; an empty body counts as {}.
Result<Json> objectBody(const ServerRequest& req) {
  if (trimSpace(req.body).empty()) return Json::object();
  Json j = Json::parse(req.body, nullptr, false);
  if (j.is_discarded()) return fail("body is not valid JSON");
  if (!j.is_object()) return fail("body must be a JSON object");
  return j;
}


TimePoint timeFrom(const Json& j, const char* key) { return parseTime(jsonString(j, key)); }



// Optional string key: absent or null gives "", another type is an error.
Result<std::string> optString(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(std::string(key) + " must be a string");
  return it->get<std::string>();
}

// The kinds whose newest record is also kept per device, for the device's
// status in the admin interface.
bool keptPerDevice(const std::string& kind) { return kind == "health" || kind == "screenshots"; }

// How much of a device's logs its status carries: the newest uploads, each
// cut to its last part (the newest lines are the ones looked for).
constexpr size_t kStatusLogUploads = 5;
constexpr size_t kStatusLogBytes = 64 * 1024;

// The end of text, at most limit bytes, begun at a line start when one lies
// within it and never inside a UTF-8 sequence (the JSON writer refuses
// broken sequences).
std::string tailOf(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t at = text.size() - limit;
  if (size_t nl = text.find('\n', at); nl != std::string::npos && nl + 1 < text.size()) return text.substr(nl + 1);
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return text.substr(at);
}

const std::set<std::string>& recordKinds() {
  static const std::set<std::string> kinds{"heartbeats", "health",        "playback",
                                           "logs",       "screenshots",   "camera-snapshots",
                                           "command-reports", "remote-support-failures"};
  return kinds;
}

}  // namespace

std::string adminPageHtml();

Service::Service(ServiceOptions options, const Clock& clock)
    : opt_(std::move(options)),
      clock_(clock),
      content_(opt_.contentDir, opt_.dataDir / "content", opt_.mediaDirs) {
  if (opt_.buildsDir.empty()) opt_.buildsDir = opt_.dataDir / "builds";
}

Result<std::unique_ptr<Service>> Service::open(ServiceOptions options, const Clock& clock) {
  if (auto r = makeDirs(options.dataDir); !r) return fail(Error::wrap("data folder", r.error()));
  std::unique_ptr<Service> s(new Service(std::move(options), clock));
  fs::path statePath = s->opt_.dataDir / "state.json";
  std::error_code ec;
  if (fs::exists(statePath, ec)) {
    auto text = readFile(statePath);
    if (!text) return std::unexpected(text.error());
    Json j = Json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail(statePath.string() + ": not a JSON object");
    s->loadState(j);
  }
  for (const auto& c : s->opt_.installCodes) {
    std::string code = toUpper(trimSpace(c));
    if (!code.empty()) s->installCodes_.try_emplace(code, InstallCode{code, 0, 0});
  }
  s->loadRecords();
  return s;
}

// ---------------------------------------------------------------- dispatch

std::span<const Service::EntryRoute> Service::entryRoutes() {
  // The first route whose path fits owns that path: a method it does not take
  // gets 405. A pattern ending in "*" hands on every path below it.
  static constexpr EntryRoute routes[] = {
      {"GET", "/", &Service::adminPage},
      {"GET", "/admin", &Service::adminPage},
      {"GET", "/admin/", &Service::adminPage},
      {"", "/healthz", &Service::health},
      {"", "/admin/*", &Service::admin},
      {"POST", "/api/pair/request", &Service::pairRequest},
      {"GET", "/api/pair/status", &Service::pairStatus},
      {"GET", "/media-files/*", &Service::mediaFile},
      {"GET", "/builds/*", &Service::buildFile},
      {"", "/api/device/heartbeat", &Service::device},
      {"", "/player/*", &Service::device},
  };
  return routes;
}

ServerResponse Service::handle(const ServerRequest& req) {
  RouteArgs args;
  const EntryRoute* r =
      findPath(entryRoutes(), args, [&](std::string_view pattern, RouteArgs&) { return matchPrefix(pattern, req.path); });
  if (!r) return errorReply(404, "not found");
  if (!methodFits(r->methods, req.method)) return methodNotAllowed(methodsOf(std::span(r, 1)));
  return (this->*(r->handler))(req);
}

ServerResponse Service::adminPage(const ServerRequest& req) {
  // The page holds no data of its own; it asks the admin routes, which check access.
  if (opt_.adminKey.empty() && !isLoopback(req.remoteAddress))
    return errorReply(403, "the admin interface is open to this machine only");
  auto r = ServerResponse::text(200, adminPageHtml(), "text/html; charset=utf-8");
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

ServerResponse Service::health(const ServerRequest&) { return jsonReply(200, Json{{"ok", true}}); }

// ---------------------------------------------------------------- pairing

ServerResponse Service::pairRequest(const ServerRequest& req) {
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
  std::string code = toUpper(trimSpace(*installCode));
  TimePoint now = clock_.now();

  Json reply;
  {
    std::lock_guard lk(mu_);
    // Forget requests that ended more than an hour ago.
    std::erase_if(pairing_, [&](const auto& kv) {
      const PairRequest& p = kv.second;
      TimePoint end = std::max(p.expiresAt, p.approvedAt + opt_.codeTtl);
      return now - end > std::chrono::hours(1);
    });
    InstallCode* install = nullptr;
    if (!code.empty()) {
      auto it = installCodes_.find(code);
      if (it == installCodes_.end() || (it->second.maxUses > 0 && it->second.uses >= it->second.maxUses))
        return errorReply(400, "installation code not accepted");
      install = &it->second;
    } else if (auto d = devices_.find(id);
               d != devices_.end() && d->second.status == "paired" && deviceHasLiveTokenLocked(id, now)) {
      // The device still holds a valid token somewhere; a second pairing would
      // leave two holders. An administrator revokes the device first.
      return errorReply(409, "device already paired; revoke it in the admin interface to pair it again");
    }
    for (auto& [c, p] : pairing_)
      if (p.deviceId == id && (p.status == "pending" || p.status == "approved")) p.status = "superseded";
    PairRequest p;
    do p.code = randomPairingCode(6);
    while (pairing_.contains(p.code));
    std::string secret = randomHex(16);
    p.secretHash = sha256Hex(secret);
    p.deviceId = id;
    p.deviceName = trimSpace(*deviceName);
    p.platform = trimSpace(*platform);
    p.remoteAddress = req.remoteAddress;
    p.createdAt = now;
    p.expiresAt = now + opt_.codeTtl;
    bool preauthorised = install != nullptr || opt_.autoApprove;
    if (install) {
      ++install->uses;
      approveLocked(p, "installation code", now);
    } else if (opt_.autoApprove) {
      approveLocked(p, "auto-approve", now);
    }
    reply = Json{{"pairingCode", p.code},
                 {"expiresAt", formatRfc3339Utc(p.expiresAt)},
                 {"requestSecret", secret},
                 {"preauthorised", preauthorised}};
    say("pairing: code {} issued for device {}{}", p.code, quote(id),
        install ? " (installation code)" : opt_.autoApprove ? " (auto-approved)" : "");
    pairing_.emplace(p.code, std::move(p));
    ++stateGen_;
  }
  save();
  return jsonReply(200, reply);
}

std::string Service::approveLocked(PairRequest& p, const std::string& by, TimePoint now) {
  p.status = "approved";
  p.approvedAt = now;
  p.approvedBy = by;
  Device& d = devices_[p.deviceId];
  d.id = p.deviceId;
  if (!p.deviceName.empty()) d.name = p.deviceName;
  if (!p.platform.empty()) d.platform = p.platform;
  // Tokens from an earlier pairing are orphaned: the device asked again
  // because it no longer holds them.
  for (auto& [h, t] : tokens_)
    if (t.deviceId == p.deviceId) t.revoked = true;
  d.status = "paired";
  d.pairedAt = now;
  d.pairedBy = by;
  ++stateGen_;
  return d.id;
}

ServerResponse Service::pairStatus(const ServerRequest& req) {
  std::string deviceId = trimSpace(req.queryValue("deviceId"));
  std::string code = toUpper(trimSpace(req.queryValue("pairingCode")));
  std::string secret = req.queryValue("requestSecret");
  if (deviceId.empty() || code.empty()) return errorReply(400, "deviceId and pairingCode are required");
  TimePoint now = clock_.now();
  Json reply;
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    auto it = pairing_.find(code);
    if (it == pairing_.end() || it->second.deviceId != deviceId) return errorReply(404, "unknown pairing code");
    PairRequest& p = it->second;
    if (!constantTimeEquals(sha256Hex(secret), p.secretHash)) return errorReply(403, "request secret does not match");
    if (p.status == "approved") {
      auto d = devices_.find(p.deviceId);
      // Approved codes stay claimable for a while after approval, so that an
      // approval just before the code's expiry still reaches the device.
      bool claimable = now < std::max(p.expiresAt, p.approvedAt + opt_.codeTtl) && d != devices_.end() &&
                       d->second.status == "paired";
      if (!claimable) {
        reply = Json{{"status", "expired"}};
      } else {
        // Each approved poll mints a fresh token and retires the one minted
        // before, so a lost reply never strands the device.
        if (auto old = tokens_.find(p.issuedTokenHash); old != tokens_.end()) old->second.revoked = true;
        std::string token = issueTokenLocked(p.deviceId, now);
        p.issuedTokenHash = sha256Hex(token);
        const Token& t = tokens_.at(p.issuedTokenHash);
        reply = Json{{"status", "approved"},        {"token", token},         {"expiresAt", timeText(t.expiresAt)},
                     {"plan", opt_.plan},           {"deviceId", p.deviceId}, {"tenantId", opt_.tenantId}};
        changed = true;
      }
    } else if (p.status == "pending" && now < p.expiresAt) {
      reply = Json{{"status", "pending"}, {"expiresAt", formatRfc3339Utc(p.expiresAt)}};
    } else {
      reply = Json{{"status", "expired"}};
    }
  }
  if (changed) save();
  return jsonReply(200, reply);
}

std::string Service::issueTokenLocked(const std::string& deviceId, TimePoint now) {
  std::string token = "ost_" + randomHex(24);
  Token t;
  t.hash = sha256Hex(token);
  t.deviceId = deviceId;
  t.last4 = token.substr(token.size() - 4);
  t.issuedAt = now;
  if (opt_.tokenTtl.count() > 0) t.expiresAt = now + opt_.tokenTtl;
  tokens_[t.hash] = t;
  ++stateGen_;
  return token;
}

bool Service::deviceHasLiveTokenLocked(const std::string& deviceId, TimePoint now) const {
  for (const auto& [h, t] : tokens_)
    if (t.deviceId == deviceId && !t.revoked && (isZero(t.expiresAt) || now < t.expiresAt)) return true;
  return false;
}

void Service::revokeDeviceLocked(const std::string& deviceId) {
  for (auto& [h, t] : tokens_)
    if (t.deviceId == deviceId) t.revoked = true;
  for (auto& [c, p] : pairing_)
    if (p.deviceId == deviceId && p.status == "approved") p.status = "superseded";
  if (auto d = devices_.find(deviceId); d != devices_.end()) d->second.status = "revoked";
  ++stateGen_;
}

std::variant<std::string, ServerResponse> Service::authenticate(const ServerRequest& req) {
  std::string h = trimSpace(req.header("Authorization"));
  if (h.size() < 7 || !equalsFold(h.substr(0, 7), "bearer ")) return errorReply(401, "missing bearer token");
  std::string token = trimSpace(h.substr(7));
  if (token.empty()) return errorReply(401, "missing bearer token");
  std::string hash = sha256Hex(token);
  TimePoint now = clock_.now();
  std::lock_guard lk(mu_);
  auto it = tokens_.find(hash);
  if (it == tokens_.end()) return errorReply(401, "unknown token");
  const Token& t = it->second;
  if (t.revoked) return errorReply(401, "token revoked");
  if (!isZero(t.expiresAt) && now >= t.expiresAt) return errorReply(401, "token expired");
  auto d = devices_.find(t.deviceId);
  if (d == devices_.end() || d->second.status != "paired") return errorReply(401, "device revoked");
  d->second.lastSeenAt = now;
  d->second.lastAddress = req.remoteAddress;
  return t.deviceId;
}

// ---------------------------------------------------------------- device API

std::span<const Service::DeviceRoute> Service::deviceRoutes() {
  static constexpr DeviceRoute routes[] = {
      {"POST", "/api/device/heartbeat", &Service::heartbeat},
      {"POST", "/player/token/refresh", &Service::refreshToken},
      {"POST", "/player/health", &Service::healthReport},
      {"POST", "/player/playback", &Service::playbackReport},
      {"POST", "/player/logs", &Service::logReport},
      {"POST", "/player/screenshot", &Service::screenshotReport},
      {"POST", "/player/camera-snapshot", &Service::cameraSnapshotReport},
      {"POST", "/player/commands/{}/report", &Service::commandReport},
      {"POST", "/player/remote-support/{}/token", &Service::remoteSupportToken},
      {"POST", "/player/remote-support/{}/failure", &Service::remoteSupportFailure},
      {"POST", "/player/remote-support/{}/{}", &Service::remoteSupportOther},
      {"GET", "/player/playlist", &Service::devicePlaylist},
      {"GET", "/player/layouts/{}", &Service::deviceLayout},
      {"GET", "/player/media/{}", &Service::deviceMedia},
      {"GET", "/player/commands", &Service::pendingCommands},
      {"GET", "/player/update/manifest", &Service::updateManifest},
      {"GET", "/player/ai-triggers/active", &Service::activeOverride},
      {"GET", "/player/cameras", &Service::deviceCameras},
  };
  return routes;
}

ServerResponse Service::device(const ServerRequest& req) {
  auto who = authenticate(req);
  if (auto* denied = std::get_if<ServerResponse>(&who)) return std::move(*denied);
  std::span<const DeviceRoute> routes = deviceRoutes();
  if (!anyRouteTakes(routes, req.method)) return methodNotAllowed(methodsOf(routes));
  // Everything a device posts is a JSON object; a malformed body is refused
  // before its path is looked at.
  Json body = Json::object();
  if (req.method == "POST") {
    auto b = objectBody(req);
    if (!b) return errorReply(400, b.error().message());
    body = std::move(*b);
  }
  RouteArgs args;
  const DeviceRoute* r = findRoute(routes, req.method, args, [&](std::string_view pattern, RouteArgs& a) {
    return matchPath(pattern, req.path, a);
  });
  if (!r) return errorReply(404, "not found");
  return (this->*(r->handler))(DeviceCall{req, std::get<std::string>(who), body, args});
}

Service::Record Service::newRecord(const std::string& deviceId, TimePoint now) const {
  Record rec;
  rec.deviceId = deviceId;
  rec.receivedAt = formatRfc3339Utc(now);
  return rec;
}

ServerResponse Service::heartbeat(const DeviceCall& c) {
  TimePoint now = clock_.now();
  {
    std::lock_guard lk(mu_);
    if (auto d = devices_.find(c.deviceId); d != devices_.end()) d->second.lastHeartbeatAt = now;
  }
  Record rec = newRecord(c.deviceId, now);
  rec.data = Json{{"address", c.req.remoteAddress}};
  addRecord("heartbeats", std::move(rec));
  return okReply();
}

ServerResponse Service::refreshToken(const DeviceCall& c) {
  TimePoint now = clock_.now();
  Json reply;
  {
    std::lock_guard lk(mu_);
    // The old token stays valid until its own expiry: if this reply is lost,
    // the device can still ask again with it.
    std::string token = issueTokenLocked(c.deviceId, now);
    const Token& t = tokens_.at(sha256Hex(token));
    reply = Json{{"token", token}, {"deviceId", c.deviceId}, {"plan", opt_.plan}, {"expiresAt", timeText(t.expiresAt)}};
  }
  save();
  return jsonReply(200, reply);
}

ServerResponse Service::healthReport(const DeviceCall& c) {
  Record rec = newRecord(c.deviceId, clock_.now());
  if (auto v = jsonFind(c.body, "version"); v && v->is_string()) {
    std::lock_guard lk(mu_);
    devices_[c.deviceId].lastVersion = v->get<std::string>();
  }
  rec.data = c.body;
  addRecord("health", std::move(rec));
  return okReply();
}

ServerResponse Service::playbackReport(const DeviceCall& c) {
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
  Record rec = newRecord(c.deviceId, clock_.now());
  rec.data = Json{{"layoutId", *layoutId},
                  {"source", *source},
                  {"durationSeconds", dur->get<int64_t>()},
                  {"startedAt", *startedAt}};
  addRecord("playback", std::move(rec));
  return okReply();
}

ServerResponse Service::logReport(const DeviceCall& c) {
  auto it = c.body.find("text");
  if (it == c.body.end() || !it->is_string()) return errorReply(400, "text must be a string");
  std::string text = it->get<std::string>();
  Record rec = newRecord(c.deviceId, clock_.now());
  rec.data = Json{{"text", text}, {"lines", text.empty() ? 0 : std::count(text.begin(), text.end(), '\n') + 1}};
  addRecord("logs", std::move(rec));
  return okReply();
}

ServerResponse Service::screenshotReport(const DeviceCall& c) { return imageReport(c, false); }

ServerResponse Service::cameraSnapshotReport(const DeviceCall& c) { return imageReport(c, true); }

ServerResponse Service::imageReport(const DeviceCall& c, bool camera) {
  const Json& b = c.body;
  Record rec = newRecord(c.deviceId, clock_.now());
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
  {
    std::lock_guard lk(mu_);
    rec.id = (camera ? "cam-" : "shot-") + std::to_string(++seq_) + "-" + randomHex(3);
  }
  std::string file = rec.id + ext;
  auto w = writeFileAtomic(opt_.dataDir / kind / file, *bytes, 0644, true);
  if (!w) return errorReply(500, "could not store the image: " + w.error().message());
  rec.data = Json{{"contentType", contentType}, {"bytes", bytes->size()}, {"file", file}};
  if (camera) rec.data["cameraId"] = cameraId;
  addRecord(kind, std::move(rec));
  return okReply();
}

ServerResponse Service::commandReport(const DeviceCall& c) {
  const Json& b = c.body;
  const std::string& commandId = c.args.at(0);
  TimePoint now = clock_.now();
  Record rec = newRecord(c.deviceId, now);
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
  std::string type;
  {
    std::lock_guard lk(mu_);
    auto cmd = std::find_if(commands_.begin(), commands_.end(),
                            [&](const Command& x) { return x.id == commandId && x.deviceId == c.deviceId; });
    if (cmd == commands_.end()) return errorReply(404, "unknown command");
    cmd->status = st;
    cmd->updatedAt = now;
    Json report{{"status", st}, {"result", result}, {"receivedAt", rec.receivedAt}};
    if (!err->empty()) report["error"] = *err;
    cmd->reports.push_back(report);
    type = cmd->type;
    // A screen told to pair again has dropped its token: its tokens are
    // retired so that its new pairing request is taken (not refused as a
    // second holder of a live token).
    if (type == "RE_PAIR" && st == "COMPLETED") revokeDeviceLocked(c.deviceId);
    ++stateGen_;
  }
  rec.id = commandId;
  rec.data = Json{{"commandId", commandId}, {"type", type}, {"status", st}, {"result", result}};
  if (!err->empty()) rec.data["error"] = *err;
  addRecord("command-reports", std::move(rec));
  save();
  return okReply();
}

ServerResponse Service::remoteSupportToken(const DeviceCall& c) {
  auto sid = pathUnescape(c.args.at(0));
  if (!sid) return errorReply(400, "malformed session id");
  TimePoint now = clock_.now();
  std::lock_guard lk(mu_);
  auto s = remoteSessions_.find(*sid);
  if (s == remoteSessions_.end() || s->second.deviceId != c.deviceId) return errorReply(404, "unknown session");
  if (now >= s->second.expiresAt) return errorReply(410, "remote support session expired");
  ++s->second.tokensIssued;
  // The relay that would check this credential is not part of this service
  // yet; the credential is random and not kept.
  return jsonReply(200, Json{{"playerToken", "rs_" + randomHex(24)}, {"expiresAt", formatRfc3339Utc(s->second.expiresAt)}});
}

ServerResponse Service::remoteSupportFailure(const DeviceCall& c) {
  auto sid = pathUnescape(c.args.at(0));
  if (!sid) return errorReply(400, "malformed session id");
  Record rec = newRecord(c.deviceId, clock_.now());
  auto reason = optString(c.body, "reason");
  if (!reason) return errorReply(400, reason.error().message());
  {
    std::lock_guard lk(mu_);
    auto s = remoteSessions_.find(*sid);
    if (s == remoteSessions_.end() || s->second.deviceId != c.deviceId) return errorReply(404, "unknown session");
    s->second.failure = *reason;
    ++stateGen_;
  }
  rec.id = *sid;
  rec.data = Json{{"sessionId", *sid}, {"reason", *reason}};
  addRecord("remote-support-failures", std::move(rec));
  save();
  return okReply();
}

ServerResponse Service::remoteSupportOther(const DeviceCall& c) {
  // A session action this service does not know; a malformed session id is
  // still the first thing reported.
  if (!pathUnescape(c.args.at(0))) return errorReply(400, "malformed session id");
  return errorReply(404, "not found");
}

ServerResponse Service::devicePlaylist(const DeviceCall& c) { return playlistReply(c.req, c.deviceId); }

ServerResponse Service::deviceLayout(const DeviceCall& c) {
  auto id = pathUnescape(c.args.at(0));
  if (!id) return errorReply(400, "malformed layout id");
  auto l = content_.layout(*id);
  if (!l) return errorReply(500, l.error().message());
  if (!*l) return errorReply(404, "unknown layout");
  prepareLayoutForDevice(**l, baseUrl(c.req));
  return jsonReply(200, Json{{"layout", **l}});
}

ServerResponse Service::deviceMedia(const DeviceCall& c) {
  auto id = pathUnescape(c.args.at(0));
  if (!id) return errorReply(400, "malformed asset id");
  auto m = content_.media(*id);
  if (!m || m->path.empty()) return errorReply(404, "unknown asset");
  std::string url = baseUrl(c.req) + "/media-files/" + m->file;
  return jsonReply(200, Json{{"url", url}, {"playbackUrl", url}, {"fileKey", "media/" + m->file}});
}

ServerResponse Service::pendingCommands(const DeviceCall& c) {
  Json list = Json::array();
  std::lock_guard lk(mu_);
  for (const auto& cmd : commands_)
    if (cmd.deviceId == c.deviceId && cmd.status == "PENDING") list.push_back(commandJson(cmd));
  return jsonReply(200, Json{{"playerId", c.deviceId}, {"commands", list}});
}

ServerResponse Service::updateManifest(const DeviceCall& c) {
  std::string current = c.req.queryValue("current");
  {
    std::lock_guard lk(mu_);
    if (!current.empty()) devices_[c.deviceId].lastVersion = current;
    // A manifest set through admin goes to every device as it is.
    if (updateManifest_.is_object()) return jsonReply(200, updateManifest_);
  }
  // The player installs whatever is marked available, so only a build newer
  // than the one it runs is offered.
  std::string latest = current;
  if (auto build = publishedBuild(c.req.queryValue("platform"))) {
    std::string version = jsonString(*build, "version");
    if (compareVersions(version, current) > 0) {
      Json offer = *build;
      offer["updateAvailable"] = true;
      offer["latestVersion"] = version;
      offer["url"] = absoluteUrl(jsonString(*build, "url"), baseUrl(c.req));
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

ServerResponse Service::activeOverride(const DeviceCall& c) {
  TimePoint now = clock_.now();
  std::lock_guard lk(mu_);
  for (const std::string& key : {c.deviceId, std::string("*")}) {
    auto o = overrides_.find(key);
    if (o != overrides_.end() && now < timeFrom(o->second, "expiresAt")) return jsonReply(200, Json{{"override", o->second}});
  }
  return jsonReply(200, Json{{"override", nullptr}});
}

ServerResponse Service::deviceCameras(const DeviceCall& c) {
  std::lock_guard lk(mu_);
  for (const std::string& key : {c.deviceId, std::string("*")})
    if (auto cam = cameras_.find(key); cam != cameras_.end()) return jsonReply(200, Json{{"cameras", cam->second}});
  return jsonReply(200, Json{{"cameras", Json::array()}});
}

ServerResponse Service::playlistReply(const ServerRequest& req, const std::string& deviceId) {
  std::string playlistId;
  bool enabled = true;
  {
    std::lock_guard lk(mu_);
    const Device& d = devices_[deviceId];
    playlistId = d.playlistId;
    enabled = d.playerEnabled;
  }
  Json unpaired{{"playlist", nullptr}, {"source", "unpaired"}, {"playerEnabled", enabled}};
  if (playlistId == "none") return jsonReply(200, unpaired);
  auto pl = content_.playlist(playlistId);
  if (!pl) return errorReply(500, pl.error().message());
  if (!*pl) return jsonReply(200, unpaired);
  const Json& p = **pl;
  Json items = Json::array();
  int order = 0;
  for (const auto& item : p["items"]) {
    std::string layoutId = item["layoutId"].get<std::string>();
    Json layoutName = "";
    int64_t w = 0, h = 0;
    if (auto l = content_.layout(layoutId); l && *l) {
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
  if (startsWith(fallback, "/")) fallback = baseUrl(req) + fallback;
  if (!fallback.empty()) reply["fallbackVideoUrl"] = fallback;
  return jsonReply(200, reply);
}

ServerResponse Service::mediaFile(const ServerRequest& req) {
  auto name = pathUnescape(req.path.substr(std::string_view("/media-files/").size()));
  if (!name) return errorReply(400, "malformed file name");
  auto p = content_.mediaFile(*name);
  if (!p) return errorReply(404, "unknown media file");
  auto bytes = readFile(*p);
  if (!bytes) return errorReply(500, "could not read the media file");
  ServerResponse r;
  r.status = 200;
  r.body = std::move(*bytes);
  r.headers.emplace_back("Content-Type", contentTypeForFile(*name));
  return r;
}

std::string Service::baseUrl(const ServerRequest& req) const {
  std::string base = opt_.publicUrl;
  if (base.empty()) {
    std::string host = trimSpace(req.header("Host"));
    base = "http://" + (host.empty() ? std::string("127.0.0.1") : host);
  }
  while (endsWith(base, "/")) base.pop_back();
  return base;
}

// ---------------------------------------------------------------- records

void Service::addRecord(const std::string& kind, Record r) {
  if (r.id.empty()) {
    std::lock_guard lk(mu_);
    r.id = std::to_string(++seq_);
  }
  Json line{{"id", r.id}, {"deviceId", r.deviceId}, {"receivedAt", r.receivedAt}, {"data", r.data}};
  {
    std::lock_guard lk(fileMu_);
    std::ofstream out(opt_.dataDir / (kind + ".jsonl"), std::ios::app);
    out << line.dump() << '\n';
    if (!out) say("service: could not append to {}.jsonl", kind);
  }
  std::lock_guard lk(recordsMu_);
  if (keptPerDevice(kind)) latest_[kind][r.deviceId] = r;
  auto& q = records_[kind];
  q.push_back(std::move(r));
  while (q.size() > opt_.keepRecords) q.pop_front();
}

void Service::loadRecords() {
  for (const auto& kind : recordKinds()) {
    auto text = readFile(opt_.dataDir / (kind + ".jsonl"));
    if (!text) continue;
    auto& q = records_[kind];
    for (const auto& line : split(*text, "\n")) {
      if (trimSpace(line).empty()) continue;
      Json j = Json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.is_object()) continue;  // a torn last line after a crash
      Record r{jsonString(j, "id"), jsonString(j, "deviceId"), jsonString(j, "receivedAt"),
               j.contains("data") ? j["data"] : Json::object()};
      // Heartbeats do not save the state; their file has the newest one.
      if (kind == "heartbeats")
        if (auto d = devices_.find(r.deviceId); d != devices_.end())
          d->second.lastHeartbeatAt = std::max(d->second.lastHeartbeatAt, parseTime(r.receivedAt));
      if (keptPerDevice(kind)) latest_[kind][r.deviceId] = r;
      q.push_back(std::move(r));
      if (q.size() > opt_.keepRecords) q.pop_front();
    }
  }
}

std::optional<Service::Record> Service::latestRecord(const std::string& kind, const std::string& deviceId) const {
  std::lock_guard lk(recordsMu_);
  auto k = latest_.find(kind);
  if (k == latest_.end()) return std::nullopt;
  auto r = k->second.find(deviceId);
  if (r == k->second.end()) return std::nullopt;
  return r->second;
}

Json Service::recentLogsJson(const std::string& deviceId) const {
  Json out = Json::array();
  std::lock_guard lk(recordsMu_);
  auto it = records_.find("logs");
  if (it == records_.end()) return out;
  for (auto r = it->second.rbegin(); r != it->second.rend() && out.size() < kStatusLogUploads; ++r) {
    if (r->deviceId != deviceId) continue;
    static const std::string none;
    auto t = r->data.find("text");
    const std::string& text = t != r->data.end() && t->is_string() ? t->get_ref<const std::string&>() : none;
    int64_t lines = r->data.contains("lines") ? jsonInt(r->data, "lines")
                    : text.empty()            ? 0
                                              : std::count(text.begin(), text.end(), '\n') + 1;
    std::string shown = tailOf(text, kStatusLogBytes);
    out.push_back(Json{{"id", r->id},
                       {"receivedAt", r->receivedAt},
                       {"lines", lines},
                       {"bytes", text.size()},
                       {"truncated", shown.size() < text.size()},
                       {"text", std::move(shown)}});
  }
  return out;
}

Json Service::listRecords(const std::string& kind, const ServerRequest& req) const {
  std::string deviceId = req.queryValue("deviceId");
  size_t limit = opt_.keepRecords;
  std::string l = req.queryValue("limit");
  if (!l.empty() && l.size() < 9 && std::all_of(l.begin(), l.end(), ::isdigit)) limit = std::stoul(l);
  Json out = Json::array();
  std::lock_guard lk(recordsMu_);
  auto it = records_.find(kind);
  if (it == records_.end()) return out;
  // Newest first.
  for (auto r = it->second.rbegin(); r != it->second.rend() && out.size() < limit; ++r) {
    if (!deviceId.empty() && r->deviceId != deviceId) continue;
    out.push_back(Json{{"id", r->id}, {"deviceId", r->deviceId}, {"receivedAt", r->receivedAt}, {"data", r->data}});
  }
  return out;
}

// ---------------------------------------------------------------- state file

Json Service::commandJson(const Command& c) const {
  return Json{{"id", c.id},
              {"type", c.type},
              {"status", c.status},
              {"payload", c.payload.is_null() ? Json::object() : c.payload},
              {"createdAt", timeText(c.createdAt)}};
}

Json Service::stateJsonLocked() const {
  Json s = Json::object();
  Json devices = Json::array();
  for (const auto& [id, d] : devices_)
    devices.push_back(Json{{"id", d.id},
                           {"name", d.name},
                           {"platform", d.platform},
                           {"status", d.status},
                           {"pairedAt", timeText(d.pairedAt)},
                           {"lastSeenAt", timeText(d.lastSeenAt)},
                           {"lastHeartbeatAt", timeText(d.lastHeartbeatAt)},
                           {"lastAddress", d.lastAddress},
                           {"pairedBy", d.pairedBy},
                           {"playerEnabled", d.playerEnabled},
                           {"playlistId", d.playlistId},
                           {"lastVersion", d.lastVersion}});
  s["devices"] = devices;
  Json tokens = Json::array();
  for (const auto& [h, t] : tokens_)
    tokens.push_back(Json{{"hash", t.hash},
                          {"deviceId", t.deviceId},
                          {"last4", t.last4},
                          {"issuedAt", timeText(t.issuedAt)},
                          {"expiresAt", timeText(t.expiresAt)},
                          {"revoked", t.revoked}});
  s["tokens"] = tokens;
  Json codes = Json::array();
  for (const auto& [c, ic] : installCodes_)
    codes.push_back(Json{{"code", ic.code}, {"maxUses", ic.maxUses}, {"uses", ic.uses}});
  s["installCodes"] = codes;
  Json commands = Json::array();
  for (const auto& c : commands_) {
    Json j = commandJson(c);
    j["deviceId"] = c.deviceId;
    j["updatedAt"] = timeText(c.updatedAt);
    j["reports"] = c.reports;
    commands.push_back(j);
  }
  s["commands"] = commands;
  Json sessions = Json::array();
  for (const auto& [id, rs] : remoteSessions_)
    sessions.push_back(Json{{"id", rs.id},
                            {"deviceId", rs.deviceId},
                            {"expiresAt", timeText(rs.expiresAt)},
                            {"tokensIssued", rs.tokensIssued},
                            {"failure", rs.failure}});
  s["remoteSessions"] = sessions;
  s["updateManifest"] = updateManifest_;
  s["overrides"] = Json(overrides_);
  s["cameras"] = Json(cameras_);
  s["seq"] = seq_;
  return s;
}

void Service::loadState(const Json& s) {
  for (const auto& d : jsonArray(s, "devices")) {
    Device dev;
    dev.id = jsonString(d, "id");
    if (dev.id.empty()) continue;
    dev.name = jsonString(d, "name");
    dev.platform = jsonString(d, "platform");
    dev.status = jsonString(d, "status") == "revoked" ? "revoked" : "paired";
    dev.pairedAt = timeFrom(d, "pairedAt");
    dev.lastSeenAt = timeFrom(d, "lastSeenAt");
    dev.lastHeartbeatAt = timeFrom(d, "lastHeartbeatAt");
    dev.lastAddress = jsonString(d, "lastAddress");
    dev.pairedBy = jsonString(d, "pairedBy");
    dev.playerEnabled = jsonOptBool(d, "playerEnabled").value_or(true);
    dev.playlistId = jsonString(d, "playlistId");
    dev.lastVersion = jsonString(d, "lastVersion");
    devices_[dev.id] = dev;
  }
  for (const auto& t : jsonArray(s, "tokens")) {
    Token tok;
    tok.hash = jsonString(t, "hash");
    if (tok.hash.size() != 64) continue;
    tok.deviceId = jsonString(t, "deviceId");
    tok.last4 = jsonString(t, "last4");
    tok.issuedAt = timeFrom(t, "issuedAt");
    tok.expiresAt = timeFrom(t, "expiresAt");
    tok.revoked = jsonBool(t, "revoked");
    tokens_[tok.hash] = tok;
  }
  for (const auto& c : jsonArray(s, "installCodes")) {
    InstallCode ic{toUpper(jsonString(c, "code")), static_cast<int>(jsonInt(c, "maxUses")),
                   static_cast<int>(jsonInt(c, "uses"))};
    if (!ic.code.empty()) installCodes_[ic.code] = ic;
  }
  for (const auto& c : jsonArray(s, "commands")) {
    Command cmd;
    cmd.id = jsonString(c, "id");
    if (cmd.id.empty()) continue;
    cmd.deviceId = jsonString(c, "deviceId");
    cmd.type = jsonString(c, "type");
    cmd.payload = jsonObject(c, "payload");
    cmd.status = jsonString(c, "status");
    cmd.createdAt = timeFrom(c, "createdAt");
    cmd.updatedAt = timeFrom(c, "updatedAt");
    cmd.reports = jsonArray(c, "reports");
    commands_.push_back(std::move(cmd));
  }
  for (const auto& r : jsonArray(s, "remoteSessions")) {
    RemoteSession rs{jsonString(r, "id"), jsonString(r, "deviceId"), timeFrom(r, "expiresAt"),
                     static_cast<int>(jsonInt(r, "tokensIssued")), jsonString(r, "failure")};
    if (!rs.id.empty()) remoteSessions_[rs.id] = rs;
  }
  if (auto m = jsonFind(s, "updateManifest"); m && m->is_object()) updateManifest_ = *m;
  const Json overrides = jsonObject(s, "overrides");
  for (auto it = overrides.begin(); it != overrides.end(); ++it) overrides_[it.key()] = it.value();
  const Json cameras = jsonObject(s, "cameras");
  for (auto it = cameras.begin(); it != cameras.end(); ++it) cameras_[it.key()] = it.value();
  seq_ = static_cast<uint64_t>(std::max<int64_t>(0, jsonInt(s, "seq")));
}

void Service::save() {
  std::string text;
  uint64_t gen;
  {
    std::lock_guard lk(mu_);
    // Tokens that expired a day ago and commands beyond the newest thousand
    // finished ones only make the file grow.
    TimePoint now = clock_.now();
    std::erase_if(tokens_, [&](const auto& kv) {
      return !isZero(kv.second.expiresAt) && now - kv.second.expiresAt > std::chrono::hours(24);
    });
    size_t finished = std::count_if(commands_.begin(), commands_.end(),
                                    [](const Command& c) { return c.status != "PENDING"; });
    for (auto it = commands_.begin(); finished > 1000 && it != commands_.end();) {
      if (it->status != "PENDING") {
        it = commands_.erase(it);
        --finished;
      } else {
        ++it;
      }
    }
    gen = ++stateGen_;
    text = stateJsonLocked().dump(2) + "\n";
  }
  std::lock_guard lk(saveMu_);
  // A writer that was overtaken by a newer state leaves the newer file alone.
  if (gen <= savedGen_) return;
  savedGen_ = gen;
  if (auto r = writeFileAtomic(opt_.dataDir / "state.json", text, 0600); !r)
    say("service: could not save state: {}", r.error().message());
}

}  // namespace ostrel::service
