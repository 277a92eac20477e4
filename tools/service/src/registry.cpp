#include "registry.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/text.hpp"

namespace ostrel::service {

std::string maskInstallCode(const std::string& code) {
  return code.size() <= 4 ? std::string(code.size(), '*') : "…" + code.substr(code.size() - 4);
}

// ---------------------------------------------------------------- pairing

std::expected<Json, Refusal> DeviceRegistry::requestPairing(const PairingAsk& ask, TimePoint now) {
  const std::string& id = ask.deviceId;
  std::lock_guard lk(mu_);
  // Forget requests that ended more than an hour ago.
  std::erase_if(pairing_, [&](const auto& kv) {
    const PairRequest& p = kv.second;
    TimePoint end = std::max(p.expiresAt, p.approvedAt + opt_.codeTtl);
    return now - end > std::chrono::hours(1);
  });
  InstallCode* install = nullptr;
  if (!ask.installCode.empty()) {
    auto it = installCodes_.find(ask.installCode);
    if (it == installCodes_.end() || (it->second.maxUses > 0 && it->second.uses >= it->second.maxUses))
      return refuse(400, "installation code not accepted");
    install = &it->second;
  } else if (auto d = devices_.find(id); d != devices_.end() && d->second.status == "paired" && hasLiveToken(id, now)) {
    // The device still holds a valid token somewhere; a second pairing would
    // leave two holders. An administrator revokes the device first.
    return refuse(409, "device already paired; revoke it in the admin interface to pair it again");
  }
  for (auto& [c, p] : pairing_)
    if (p.deviceId == id && (p.status == "pending" || p.status == "approved")) p.status = "superseded";
  PairRequest p;
  do p.code = randomPairingCode(6);
  while (pairing_.contains(p.code));
  std::string secret = randomHex(16);
  p.secretHash = sha256Hex(secret);
  p.deviceId = id;
  p.deviceName = ask.deviceName;
  p.platform = ask.platform;
  p.remoteAddress = ask.remoteAddress;
  p.createdAt = now;
  p.expiresAt = now + opt_.codeTtl;
  bool preauthorised = install != nullptr || opt_.autoApprove;
  if (install) {
    ++install->uses;
    approve(p, "installation code", now);
  } else if (opt_.autoApprove) {
    approve(p, "auto-approve", now);
  }
  Json reply{{"pairingCode", p.code},
             {"expiresAt", formatRfc3339Utc(p.expiresAt)},
             {"requestSecret", secret},
             {"preauthorised", preauthorised}};
  say("pairing: code {} issued for device {}{}", p.code, quote(id),
      install ? " (installation code)" : opt_.autoApprove ? " (auto-approved)" : "");
  pairing_.emplace(p.code, std::move(p));
  return reply;
}

void DeviceRegistry::approve(PairRequest& p, const std::string& by, TimePoint now) {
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
}

std::expected<Json, Refusal> DeviceRegistry::pairingStatus(const std::string& deviceId, const std::string& code,
                                                           const std::string& secret, TimePoint now, bool& changed) {
  changed = false;
  std::lock_guard lk(mu_);
  auto it = pairing_.find(code);
  if (it == pairing_.end() || it->second.deviceId != deviceId) return refuse(404, "unknown pairing code");
  PairRequest& p = it->second;
  if (!constantTimeEquals(sha256Hex(secret), p.secretHash)) return refuse(403, "request secret does not match");
  if (p.status == "approved") {
    auto d = devices_.find(p.deviceId);
    // Approved codes stay claimable for a while after approval, so that an
    // approval just before the code's expiry still reaches the device.
    bool claimable = now < std::max(p.expiresAt, p.approvedAt + opt_.codeTtl) && d != devices_.end() &&
                     d->second.status == "paired";
    if (!claimable) return Json{{"status", "expired"}};
    // Each approved poll mints a fresh token and retires the one minted
    // before, so a lost reply never strands the device.
    if (auto old = tokens_.find(p.issuedTokenHash); old != tokens_.end()) old->second.revoked = true;
    std::string token = issueToken(p.deviceId, now);
    p.issuedTokenHash = sha256Hex(token);
    const Token& t = tokens_.at(p.issuedTokenHash);
    changed = true;
    return Json{{"status", "approved"}, {"token", token},         {"expiresAt", timeText(t.expiresAt)},
                {"plan", opt_.plan},    {"deviceId", p.deviceId}, {"tenantId", opt_.tenantId}};
  }
  if (p.status == "pending" && now < p.expiresAt)
    return Json{{"status", "pending"}, {"expiresAt", formatRfc3339Utc(p.expiresAt)}};
  return Json{{"status", "expired"}};
}

// ---------------------------------------------------------------- tokens

std::string DeviceRegistry::issueToken(const std::string& deviceId, TimePoint now) {
  std::string token = "ost_" + randomHex(24);
  Token t;
  t.hash = sha256Hex(token);
  t.deviceId = deviceId;
  t.last4 = token.substr(token.size() - 4);
  t.issuedAt = now;
  if (opt_.tokenTtl.count() > 0) t.expiresAt = now + opt_.tokenTtl;
  tokens_[t.hash] = t;
  return token;
}

bool DeviceRegistry::hasLiveToken(const std::string& deviceId, TimePoint now) const {
  for (const auto& [h, t] : tokens_)
    if (t.deviceId == deviceId && !t.revoked && (isZero(t.expiresAt) || now < t.expiresAt)) return true;
  return false;
}

void DeviceRegistry::revokeDevice(const std::string& deviceId) {
  for (auto& [h, t] : tokens_)
    if (t.deviceId == deviceId) t.revoked = true;
  for (auto& [c, p] : pairing_)
    if (p.deviceId == deviceId && p.status == "approved") p.status = "superseded";
  if (auto d = devices_.find(deviceId); d != devices_.end()) d->second.status = "revoked";
}

std::expected<std::string, Refusal> DeviceRegistry::authenticate(const std::string& token,
                                                                 const std::string& remoteAddress, TimePoint now) {
  std::string hash = sha256Hex(token);
  std::lock_guard lk(mu_);
  auto it = tokens_.find(hash);
  if (it == tokens_.end()) return refuse(401, "unknown token");
  const Token& t = it->second;
  if (t.revoked) return refuse(401, "token revoked");
  if (!isZero(t.expiresAt) && now >= t.expiresAt) return refuse(401, "token expired");
  auto d = devices_.find(t.deviceId);
  if (d == devices_.end() || d->second.status != "paired") return refuse(401, "device revoked");
  d->second.lastSeenAt = now;
  d->second.lastAddress = remoteAddress;
  return t.deviceId;
}

Json DeviceRegistry::refreshToken(const std::string& deviceId, TimePoint now) {
  std::lock_guard lk(mu_);
  std::string token = issueToken(deviceId, now);
  const Token& t = tokens_.at(sha256Hex(token));
  return Json{{"token", token}, {"deviceId", deviceId}, {"plan", opt_.plan}, {"expiresAt", timeText(t.expiresAt)}};
}

// ---------------------------------------------------------------- what devices tell

void DeviceRegistry::noteHeartbeat(const std::string& deviceId, TimePoint at) {
  std::lock_guard lk(mu_);
  if (auto d = devices_.find(deviceId); d != devices_.end()) d->second.lastHeartbeatAt = at;
}

void DeviceRegistry::noteEarlierHeartbeat(const std::string& deviceId, TimePoint at) {
  std::lock_guard lk(mu_);
  if (auto d = devices_.find(deviceId); d != devices_.end())
    d->second.lastHeartbeatAt = std::max(d->second.lastHeartbeatAt, at);
}

void DeviceRegistry::noteVersion(const std::string& deviceId, const std::string& version) {
  std::lock_guard lk(mu_);
  devices_[deviceId].lastVersion = version;
}

DeviceRegistry::Playback DeviceRegistry::playback(const std::string& deviceId) {
  std::lock_guard lk(mu_);
  const Device& d = devices_[deviceId];
  return Playback{d.playlistId, d.playerEnabled};
}

// ---------------------------------------------------------------- admin

bool DeviceRegistry::contains(const std::string& deviceId) const {
  std::lock_guard lk(mu_);
  return devices_.contains(deviceId);
}

size_t DeviceRegistry::size() const {
  std::lock_guard lk(mu_);
  return devices_.size();
}

std::vector<std::string> DeviceRegistry::pairedIds() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, d] : devices_)
    if (d.status == "paired") ids.push_back(id);
  return ids;
}

size_t DeviceRegistry::pendingCodes(TimePoint now) const {
  std::lock_guard lk(mu_);
  return std::count_if(pairing_.begin(), pairing_.end(), [&](const auto& kv) {
    return kv.second.status == "pending" && now < kv.second.expiresAt;
  });
}

Json DeviceRegistry::deviceJsonOf(const Device& d, TimePoint now) const {
  Json tokens = Json::array();
  for (const auto& [h, t] : tokens_) {
    if (t.deviceId != d.id) continue;
    bool expired = !isZero(t.expiresAt) && now >= t.expiresAt;
    tokens.push_back(Json{{"last4", t.last4},
                          {"issuedAt", timeText(t.issuedAt)},
                          {"expiresAt", timeText(t.expiresAt)},
                          {"state", t.revoked ? "revoked" : expired ? "expired" : "valid"}});
  }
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
              {"tokens", tokens}};
}

std::optional<Json> DeviceRegistry::deviceJson(const std::string& deviceId, TimePoint now) const {
  std::lock_guard lk(mu_);
  auto d = devices_.find(deviceId);
  if (d == devices_.end()) return std::nullopt;
  return deviceJsonOf(d->second, now);
}

std::vector<Json> DeviceRegistry::devicesJson(TimePoint now) const {
  std::lock_guard lk(mu_);
  std::vector<Json> out;
  for (const auto& [id, d] : devices_) out.push_back(deviceJsonOf(d, now));
  return out;
}

Json DeviceRegistry::pairRequestJson(const PairRequest& p, TimePoint now) const {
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

Json DeviceRegistry::pairingJson(TimePoint now) const {
  std::lock_guard lk(mu_);
  std::vector<const PairRequest*> list;
  for (const auto& [c, p] : pairing_) list.push_back(&p);
  std::sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->createdAt > b->createdAt; });
  Json out = Json::array();
  for (auto* p : list) out.push_back(pairRequestJson(*p, now));
  return out;
}

std::expected<Json, Refusal> DeviceRegistry::decide(const std::string& code, bool approveIt, TimePoint now) {
  std::lock_guard lk(mu_);
  auto it = pairing_.find(code);
  if (it == pairing_.end()) return refuse(404, "unknown pairing code");
  PairRequest& p = it->second;
  if (p.status != "pending" || now >= p.expiresAt)
    return refuse(409, "pairing code is not pending (" + pairRequestJson(p, now)["status"].get<std::string>() + ")");
  if (approveIt) {
    approve(p, "approval", now);
    say("pairing: code {} approved for device {}", p.code, quote(p.deviceId));
    return Json{{"approved", true}, {"deviceId", p.deviceId}};
  }
  p.status = "superseded";
  return Json{{"rejected", true}, {"deviceId", p.deviceId}};
}

bool DeviceRegistry::revoke(const std::string& deviceId) {
  std::lock_guard lk(mu_);
  if (!devices_.contains(deviceId)) return false;
  revokeDevice(deviceId);
  return true;
}

std::expected<Json, Refusal> DeviceRegistry::update(const std::string& deviceId, const Json& body, TimePoint now,
                                                    const std::function<bool(const std::string&)>& playlistKnown) {
  std::lock_guard lk(mu_);
  auto d = devices_.find(deviceId);
  if (d == devices_.end()) return refuse(404, "unknown device");
  if (!body.is_object()) return refuse(400, "body must be a JSON object");
  Device updated = d->second;
  if (auto v = body.find("playerEnabled"); v != body.end()) {
    if (!v->is_boolean()) return refuse(400, "playerEnabled must be true or false");
    updated.playerEnabled = v->get<bool>();
  }
  if (auto v = body.find("name"); v != body.end()) {
    if (!v->is_string()) return refuse(400, "name must be a string");
    updated.name = v->get<std::string>();
  }
  if (auto v = body.find("playlistId"); v != body.end()) {
    // null: no playlist at all; "": the default playlist; else a playlist id.
    if (v->is_null()) updated.playlistId = "none";
    else if (!v->is_string()) return refuse(400, "playlistId must be a string or null");
    else updated.playlistId = v->get<std::string>();
    if (!updated.playlistId.empty() && updated.playlistId != "none" && !playlistKnown(updated.playlistId))
      return refuse(400, "unknown playlist " + updated.playlistId);
  }
  d->second = updated;
  return deviceJsonOf(d->second, now);
}

bool DeviceRegistry::remove(const std::string& deviceId) {
  std::lock_guard lk(mu_);
  if (!devices_.contains(deviceId)) return false;
  revokeDevice(deviceId);
  std::erase_if(tokens_, [&](const auto& kv) { return kv.second.deviceId == deviceId; });
  devices_.erase(deviceId);
  return true;
}

// ---------------------------------------------------------------- installation codes

void DeviceRegistry::addInstallCode(const std::string& code, int maxUses) {
  std::lock_guard lk(mu_);
  installCodes_[code] = InstallCode{code, maxUses, 0};
}

void DeviceRegistry::keepInstallCode(const std::string& code) {
  std::lock_guard lk(mu_);
  installCodes_.try_emplace(code, InstallCode{code, 0, 0});
}

bool DeviceRegistry::removeInstallCode(const std::string& code) {
  std::lock_guard lk(mu_);
  return installCodes_.erase(code) > 0;
}

Json DeviceRegistry::installCodesJson() const {
  std::lock_guard lk(mu_);
  Json out = Json::array();
  for (const auto& [c, ic] : installCodes_)
    out.push_back(Json{{"code", maskInstallCode(ic.code)}, {"maxUses", ic.maxUses}, {"uses", ic.uses}});
  return out;
}

// ---------------------------------------------------------------- state

void DeviceRegistry::saveTo(Json& s, TimePoint now) {
  std::lock_guard lk(mu_);
  // Tokens that expired a day ago only make the file grow.
  std::erase_if(tokens_, [&](const auto& kv) {
    return !isZero(kv.second.expiresAt) && now - kv.second.expiresAt > std::chrono::hours(24);
  });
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
}

void DeviceRegistry::loadFrom(const Json& s) {
  std::lock_guard lk(mu_);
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
}

}  // namespace ostrel::service
