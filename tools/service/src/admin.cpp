// The admin interface: JSON routes under /admin/ for people and tests.
#include <algorithm>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "service.hpp"
#include "util.hpp"

namespace ostrel::service {

namespace {

bool isRecordKind(const std::string& k) {
  return k == "heartbeats" || k == "health" || k == "playback" || k == "logs" || k == "screenshots" ||
         k == "camera-snapshots" || k == "command-reports" || k == "remote-support-failures";
}

bool validInstallCode(const std::string& c) {
  if (c.size() < 4 || c.size() > 64) return false;
  return std::all_of(c.begin(), c.end(), [](char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-'; });
}

std::string maskCode(const std::string& code) {
  return code.size() <= 4 ? std::string(code.size(), '*') : "…" + code.substr(code.size() - 4);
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

ServerResponse Service::admin(const ServerRequest& req) {
  ServerResponse denied;
  if (!adminAllowed(req, denied)) return denied;
  auto parts = pathParts(req.path);
  parts.erase(parts.begin());  // "admin"
  for (auto& p : parts) {
    auto u = pathUnescape(p);
    if (!u) return errorReply(400, "malformed path");
    p = *u;
  }
  if (parts.empty()) return errorReply(404, "not found");
  if (req.method == "GET") return adminGet(req, parts);
  if (req.method != "POST" && req.method != "PUT" && req.method != "DELETE")
    return errorReply(405, "method not allowed");
  Json body = Json::object();
  if (!trimSpace(req.body).empty()) {
    body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return errorReply(400, "body is not valid JSON");
  }
  return adminWrite(req, parts, body);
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
  return Json{{"id", d.id},
              {"name", d.name},
              {"platform", d.platform},
              {"status", d.status},
              {"pairedAt", timeText(d.pairedAt)},
              {"pairedBy", d.pairedBy},
              {"lastSeenAt", timeText(d.lastSeenAt)},
              {"lastAddress", d.lastAddress},
              {"online", !isZero(d.lastSeenAt) && now - d.lastSeenAt < std::chrono::seconds(90)},
              {"playerEnabled", d.playerEnabled},
              {"playlistId", d.playlistId},
              {"lastVersion", d.lastVersion},
              {"pendingCommands", pending},
              {"tokens", tokens}};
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

ServerResponse Service::adminGet(const ServerRequest& req, const std::vector<std::string>& parts) {
  TimePoint now = clock_.now();
  const std::string& what = parts[0];
  if (what == "status" && parts.size() == 1) {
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
  if (what == "devices") {
    std::lock_guard lk(mu_);
    if (parts.size() == 1) {
      Json list = Json::array();
      for (const auto& [id, d] : devices_) list.push_back(deviceJsonLocked(d, now));
      return jsonReply(200, Json{{"devices", list}});
    }
    auto d = devices_.find(parts[1]);
    if (parts.size() != 2 || d == devices_.end()) return errorReply(404, "unknown device");
    return jsonReply(200, deviceJsonLocked(d->second, now));
  }
  if (what == "pairing" && parts.size() == 1) {
    std::lock_guard lk(mu_);
    std::vector<const PairRequest*> list;
    for (const auto& [c, p] : pairing_) list.push_back(&p);
    std::sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->createdAt > b->createdAt; });
    Json out = Json::array();
    for (auto* p : list) out.push_back(pairRequestJsonLocked(*p, now));
    return jsonReply(200, Json{{"requests", out}});
  }
  if (what == "install-codes" && parts.size() == 1) {
    std::lock_guard lk(mu_);
    Json out = Json::array();
    for (const auto& [c, ic] : installCodes_)
      out.push_back(Json{{"code", maskCode(ic.code)}, {"maxUses", ic.maxUses}, {"uses", ic.uses}});
    return jsonReply(200, Json{{"installCodes", out}});
  }
  if ((what == "playlist" && parts.size() == 1) || (what == "playlists" && parts.size() == 2)) {
    auto pl = content_.playlist(what == "playlist" ? "" : parts[1]);
    if (!pl) return errorReply(500, pl.error().message());
    if (!*pl) return errorReply(404, "no such playlist");
    return jsonReply(200, Json{{"playlist", **pl}});
  }
  if (what == "playlists" && parts.size() == 1) {
    auto def = content_.playlist("");
    return jsonReply(200, Json{{"default", def && *def ? **def : Json(nullptr)}, {"playlists", content_.playlistIds()}});
  }
  if (what == "layouts") {
    if (parts.size() == 1) {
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
    auto l = content_.layout(parts[1]);
    if (!l) return errorReply(500, l.error().message());
    if (!*l || parts.size() != 2) return errorReply(404, "unknown layout");
    return jsonReply(200, Json{{"layout", **l}});
  }
  if (what == "media" && parts.size() == 1) {
    Json out = Json::array();
    for (const auto& m : content_.mediaList())
      out.push_back(Json{{"id", m.id},
                         {"file", m.file},
                         {"contentType", m.contentType},
                         {"present", !m.path.empty()},
                         {"url", "/media-files/" + m.file}});
    return jsonReply(200, Json{{"assets", out}});
  }
  if (what == "commands" && parts.size() <= 2) {
    std::string deviceId = req.queryValue("deviceId");
    std::string status = toUpper(req.queryValue("status"));
    std::lock_guard lk(mu_);
    Json out = Json::array();
    for (auto c = commands_.rbegin(); c != commands_.rend(); ++c) {
      if (parts.size() == 2 && c->id != parts[1]) continue;
      if ((!deviceId.empty() && c->deviceId != deviceId) || (!status.empty() && c->status != status)) continue;
      Json j = commandJson(*c);
      j["deviceId"] = c->deviceId;
      j["updatedAt"] = timeText(c->updatedAt);
      j["reports"] = c->reports;
      out.push_back(j);
    }
    if (parts.size() == 2) return out.empty() ? errorReply(404, "unknown command") : jsonReply(200, out[0]);
    return jsonReply(200, Json{{"commands", out}});
  }
  if ((what == "screenshots" || what == "camera-snapshots") && parts.size() == 2) {
    std::string file;
    for (const auto& r : listRecords(what, req))
      if (r["id"] == parts[1]) file = r["data"].value("file", "");
    if (file.empty() || !isSafeId(file)) return errorReply(404, "unknown image");
    auto bytes = readFile(opt_.dataDir / what / file);
    if (!bytes) return errorReply(404, "image file is gone");
    ServerResponse r;
    r.body = std::move(*bytes);
    r.headers.emplace_back("Content-Type", contentTypeForFile(file));
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  }
  if (isRecordKind(what) && parts.size() == 1) return jsonReply(200, Json{{what, listRecords(what, req)}});
  if (what == "update-manifest" && parts.size() == 1) {
    std::lock_guard lk(mu_);
    return jsonReply(200, Json{{"manifest", updateManifest_}});
  }
  if (what == "ai-override" && parts.size() == 1) {
    std::lock_guard lk(mu_);
    return jsonReply(200, Json{{"overrides", Json(overrides_)}});
  }
  if (what == "cameras" && parts.size() == 1) {
    std::lock_guard lk(mu_);
    return jsonReply(200, Json{{"cameras", Json(cameras_)}});
  }
  if (what == "remote-support" && parts.size() == 1) {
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
  return errorReply(404, "not found");
}

ServerResponse Service::adminWrite(const ServerRequest& req, const std::vector<std::string>& parts, const Json& body) {
  TimePoint now = clock_.now();
  const std::string& what = parts[0];
  const std::string& m = req.method;
  auto needObject = [&]() { return body.is_object(); };
  ServerResponse reply = errorReply(404, "not found");
  bool changed = false;

  if (what == "pairing" && parts.size() == 2 && m == "POST" && (parts[1] == "approve" || parts[1] == "reject")) {
    if (!needObject()) return errorReply(400, "body must be a JSON object");
    std::string code = toUpper(trimSpace(jsonString(body, "code")));
    if (code.empty()) return errorReply(400, "code is required");
    std::lock_guard lk(mu_);
    auto it = pairing_.find(code);
    if (it == pairing_.end()) return errorReply(404, "unknown pairing code");
    PairRequest& p = it->second;
    if (p.status != "pending" || now >= p.expiresAt)
      return errorReply(409, "pairing code is not pending (" + pairRequestJsonLocked(p, now)["status"].get<std::string>() + ")");
    if (parts[1] == "approve") {
      approveLocked(p, "approval", now);
      say("pairing: code {} approved for device {}", p.code, quote(p.deviceId));
      reply = jsonReply(200, Json{{"approved", true}, {"deviceId", p.deviceId}});
    } else {
      p.status = "superseded";
      reply = jsonReply(200, Json{{"rejected", true}, {"deviceId", p.deviceId}});
    }
    ++stateGen_;
    changed = true;
  } else if (what == "devices" && parts.size() >= 2) {
    std::lock_guard lk(mu_);
    auto d = devices_.find(parts[1]);
    if (d == devices_.end()) return errorReply(404, "unknown device");
    if (parts.size() == 3 && parts[2] == "revoke" && m == "POST") {
      revokeDeviceLocked(d->first);
      say("device {} revoked", quote(d->first));
      reply = jsonReply(200, deviceJsonLocked(d->second, now));
      changed = true;
    } else if (parts.size() == 2 && m == "DELETE") {
      std::string id = d->first;
      revokeDeviceLocked(id);
      std::erase_if(tokens_, [&](const auto& kv) { return kv.second.deviceId == id; });
      std::erase_if(commands_, [&](const Command& c) { return c.deviceId == id && c.status == "PENDING"; });
      devices_.erase(id);
      reply = jsonReply(200, Json{{"deleted", id}});
      changed = true;
    } else if (parts.size() == 2 && (m == "POST" || m == "PUT")) {
      if (!needObject()) return errorReply(400, "body must be a JSON object");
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
      changed = true;
    }
  } else if (what == "install-codes") {
    std::lock_guard lk(mu_);
    if (parts.size() == 1 && m == "POST") {
      if (!needObject()) return errorReply(400, "body must be a JSON object");
      std::string code = toUpper(trimSpace(jsonString(body, "code")));
      if (!validInstallCode(code)) return errorReply(400, "code must be 4 to 64 letters, digits or hyphens");
      auto maxUses = body.find("maxUses");
      if (maxUses != body.end() && (!maxUses->is_number_integer() || maxUses->get<int64_t>() < 0))
        return errorReply(400, "maxUses must be a whole number, 0 for unlimited");
      int limit = maxUses == body.end() ? 0 : static_cast<int>(maxUses->get<int64_t>());
      installCodes_[code] = InstallCode{code, limit, 0};
      ++stateGen_;
      reply = jsonReply(200, Json{{"code", maskCode(code)}, {"maxUses", limit}});
      changed = true;
    } else if (parts.size() == 2 && m == "DELETE") {
      if (installCodes_.erase(toUpper(parts[1])) == 0) return errorReply(404, "unknown installation code");
      ++stateGen_;
      reply = jsonReply(200, Json{{"deleted", true}});
      changed = true;
    }
  } else if (what == "layouts" && parts.size() == 2) {
    if (m == "PUT" || m == "POST") {
      Json record = body.contains("layout") && body.size() == 1 ? body["layout"] : body;
      auto r = content_.putLayout(parts[1], record);
      if (!r) return errorReply(400, r.error().message());
      reply = jsonReply(200, Json{{"layout", *r}});
    } else if (m == "DELETE") {
      if (!content_.removeLayoutEdit(parts[1])) return errorReply(404, "no run-time edit of this layout");
      reply = jsonReply(200, Json{{"reverted", parts[1]}});
    }
  } else if ((what == "playlist" && parts.size() == 1) || (what == "playlists" && parts.size() == 2)) {
    std::string id = what == "playlist" ? "" : parts[1];
    if (m == "PUT" || m == "POST") {
      Json record = body.contains("playlist") && body.size() == 1 ? body["playlist"] : body;
      auto r = content_.putPlaylist(id, record);
      if (!r) return errorReply(400, r.error().message());
      reply = jsonReply(200, Json{{"playlist", *r}});
    } else if (m == "DELETE") {
      if (!content_.removePlaylistEdit(id)) return errorReply(404, "no run-time edit of this playlist");
      reply = jsonReply(200, Json{{"reverted", id.empty() ? "default" : id}});
    }
  } else if (what == "commands") {
    if (parts.size() == 1 && m == "POST") {
      if (!needObject()) return errorReply(400, "body must be a JSON object");
      std::string type = toUpper(trimSpace(jsonString(body, "type")));
      if (type.empty()) return errorReply(400, "type is required");
      Json payload = Json::object();
      if (auto p = body.find("payload"); p != body.end() && !p->is_null()) {
        if (!p->is_object()) return errorReply(400, "payload must be an object");
        payload = *p;
      }
      bool all = jsonBool(body, "all") || jsonString(body, "deviceId") == "all";
      std::string deviceId = jsonString(body, "deviceId");
      std::lock_guard lk(mu_);
      if (!all) {
        if (deviceId.empty()) return errorReply(400, "deviceId (or \"all\": true) is required");
        if (!devices_.contains(deviceId)) return errorReply(404, "unknown device");
      }
      auto ids = queueCommandLocked(deviceId, all, type, payload, now);
      reply = jsonReply(200, Json{{"commands", ids}});
      changed = true;
    } else if (parts.size() == 2 && m == "DELETE") {
      std::lock_guard lk(mu_);
      auto c = std::find_if(commands_.begin(), commands_.end(), [&](const Command& c) { return c.id == parts[1]; });
      if (c == commands_.end()) return errorReply(404, "unknown command");
      if (c->status != "PENDING") return errorReply(409, "command was already picked up");
      c->status = "CANCELLED";
      c->updatedAt = now;
      ++stateGen_;
      reply = jsonReply(200, commandJson(*c));
      changed = true;
    }
  } else if (what == "update-manifest" && parts.size() == 1) {
    std::lock_guard lk(mu_);
    if (m == "PUT" || m == "POST") {
      if (!needObject()) return errorReply(400, "manifest must be a JSON object");
      if (auto u = body.find("updateAvailable"); u != body.end() && !u->is_boolean())
        return errorReply(400, "updateAvailable must be true or false");
      updateManifest_ = body;
    } else if (m == "DELETE") {
      updateManifest_ = nullptr;
    }
    ++stateGen_;
    reply = jsonReply(200, Json{{"manifest", updateManifest_}});
    changed = true;
  } else if (what == "ai-override" && parts.size() == 1) {
    std::string key = req.queryValue("deviceId");
    if (key.empty()) key = jsonString(body, "deviceId");
    if (key.empty()) key = "*";
    if (m == "PUT" || m == "POST") {
      if (!needObject()) return errorReply(400, "body must be a JSON object");
      std::string layoutId = jsonString(body, "layoutId");
      if (!isSafeId(layoutId)) return errorReply(400, "layoutId is required");
      auto l = content_.layout(layoutId);
      if (!l || !*l) return errorReply(400, "unknown layout " + layoutId);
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
      std::lock_guard lk(mu_);
      overrides_[key] = Json{{"triggerId", trigger}, {"layoutId", layoutId}, {"expiresAt", formatRfc3339Utc(expires)}};
      ++stateGen_;
      reply = jsonReply(200, Json{{"override", overrides_[key]}});
      changed = true;
    } else if (m == "DELETE") {
      std::lock_guard lk(mu_);
      overrides_.erase(key);
      ++stateGen_;
      reply = jsonReply(200, Json{{"override", nullptr}});
      changed = true;
    }
  } else if (what == "cameras" && parts.size() == 1) {
    std::string key = req.queryValue("deviceId");
    if (key.empty()) key = jsonString(body, "deviceId");
    if (key.empty()) key = "*";
    if (m == "PUT" || m == "POST") {
      Json list = body.is_array() ? body : jsonArray(body, "cameras");
      if (!body.is_array() && !(body.is_object() && body.contains("cameras") && body["cameras"].is_array()))
        return errorReply(400, "cameras must be a list");
      for (const auto& c : list)
        if (!c.is_object() || jsonString(c, "id").empty()) return errorReply(400, "every camera needs an id");
      std::lock_guard lk(mu_);
      cameras_[key] = list;
      ++stateGen_;
      reply = jsonReply(200, Json{{"cameras", list}});
      changed = true;
    } else if (m == "DELETE") {
      std::lock_guard lk(mu_);
      cameras_.erase(key);
      ++stateGen_;
      reply = jsonReply(200, Json{{"cameras", Json::array()}});
      changed = true;
    }
  } else if (what == "remote-support" && parts.size() == 1 && m == "POST") {
    if (!needObject()) return errorReply(400, "body must be a JSON object");
    std::string deviceId = jsonString(body, "deviceId");
    int64_t ttl = body.contains("ttlSeconds") ? jsonInt(body, "ttlSeconds") : 900;
    if (ttl <= 0 || ttl > 24 * 3600) return errorReply(400, "ttlSeconds must be between 1 and 86400");
    std::lock_guard lk(mu_);
    if (!devices_.contains(deviceId)) return errorReply(404, "unknown device");
    RemoteSession s{"rs-" + randomHex(8), deviceId, now + std::chrono::seconds(ttl), 0, ""};
    remoteSessions_[s.id] = s;
    auto ids = queueCommandLocked(deviceId, false, "REMOTE_SUPPORT_START",
                                  Json{{"sessionId", s.id}, {"expiresAt", formatRfc3339Utc(s.expiresAt)}}, now);
    reply = jsonReply(200, Json{{"sessionId", s.id}, {"expiresAt", formatRfc3339Utc(s.expiresAt)}, {"commandId", ids.at(0)}});
    changed = true;
  }
  if (changed) save();
  return reply;
}

}  // namespace ostrel::service
