#include "remote_relay.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "commands.hpp"

namespace ostrel::service {

namespace {

// What the lists of a session keep of the newest entries.
constexpr size_t kKeepStatus = 20;
constexpr size_t kKeepErrors = 50;
constexpr size_t kKeepFailures = 50;
// An ended session stays listed this long after its expiry.
constexpr std::chrono::hours kForgetAfter{24};

// Close codes the relay gives its sockets.
constexpr int kCloseNormal = 1000;
constexpr int kClosePolicy = 1008;
constexpr int kCloseReplaced = 4001;

template <class T>
void keepNewest(std::deque<T>& list, T item, size_t keep) {
  list.push_back(std::move(item));
  while (list.size() > keep) list.pop_front();
}

}  // namespace

std::vector<std::string> offeredSubprotocols(const ServerRequest& req) {
  std::vector<std::string> out;
  for (const auto& [name, value] : req.headers) {
    if (!equalsFold(name, "Sec-WebSocket-Protocol")) continue;
    for (const auto& p : split(value, ",")) {
      std::string t = trimSpace(p);
      if (!t.empty()) out.push_back(std::move(t));
    }
  }
  return out;
}

// ---------------------------------------------------------------- sessions

Json RemoteRelay::start(const std::string& deviceId, std::chrono::seconds ttl) {
  const TimePoint now = clock_.now();
  Session s;
  s.id = "rs-" + randomHex(12);
  s.deviceId = deviceId;
  s.expiresAt = now + ttl;
  const std::string expiresAt = formatRfc3339Utc(s.expiresAt);
  {
    std::lock_guard lk(mu_);
    s.order = ++nextOrder_;
    sessions_[s.id] = s;
  }
  auto ids = commands_.queue({deviceId}, "REMOTE_SUPPORT_START", Json{{"sessionId", s.id}, {"expiresAt", expiresAt}},
                             now);
  return Json{{"sessionId", s.id}, {"expiresAt", expiresAt}, {"commandId", ids.at(0)}};
}

RemoteRelay::Session* RemoteRelay::findLocked(const std::string& id) {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

std::expected<Json, Refusal> RemoteRelay::issueToken(const std::string& sessionId, const std::string& deviceId) {
  const TimePoint now = clock_.now();
  std::lock_guard lk(mu_);
  Session* s = findLocked(sessionId);
  if (!s) return refuse(404, "unknown session");
  // Another device's session reads as unknown: a player takes 401 and 403 as
  // its own token refused and would drop it.
  if (s->deviceId != deviceId) return refuse(404, "unknown session");
  if (s->ended || now >= s->expiresAt) return refuse(410, "remote support session expired");
  s->playerToken = randomBase64Url(32);
  ++s->tokensIssued;
  return Json{{"playerToken", s->playerToken}, {"expiresAt", formatRfc3339Utc(s->expiresAt)}};
}

std::optional<Refusal> RemoteRelay::recordFailure(const std::string& sessionId, const std::string& deviceId,
                                                  const std::string& reason) {
  const TimePoint now = clock_.now();
  std::lock_guard lk(mu_);
  Session* s = findLocked(sessionId);
  if (!s) return Refusal{404, "unknown session"};
  if (s->deviceId != deviceId) return Refusal{404, "unknown session"};
  s->failure = reason;
  keepNewest(s->failures, Failure{reason, now}, kKeepFailures);
  return std::nullopt;
}

Json RemoteRelay::sessionsJson() const {
  const TimePoint now = clock_.now();
  std::lock_guard lk(mu_);
  std::vector<const Session*> list;
  for (const auto& [id, s] : sessions_) list.push_back(&s);
  std::sort(list.begin(), list.end(), [](const Session* a, const Session* b) { return a->order > b->order; });
  Json out = Json::array();
  for (const Session* s : list) {
    Json failures = Json::array();
    for (const auto& f : s->failures) failures.push_back(Json{{"reason", f.reason}, {"at", timeText(f.at)}});
    out.push_back(Json{{"sessionId", s->id},
                       {"deviceId", s->deviceId},
                       {"expiresAt", timeText(s->expiresAt)},
                       {"expired", s->ended || now >= s->expiresAt},
                       {"playerConnected", s->player != nullptr},
                       {"operators", s->operators.size()},
                       {"framesFromPlayer", s->framesFromPlayer},
                       {"lastFrameAt", s->lastFrameAt ? Json(timeText(*s->lastFrameAt)) : Json(nullptr)},
                       {"statusSeen", Json(std::vector<std::string>(s->statusSeen.begin(), s->statusSeen.end()))},
                       {"errorsFromPlayer",
                        Json(std::vector<std::string>(s->errorsFromPlayer.begin(), s->errorsFromPlayer.end()))},
                       {"failures", failures},
                       {"failure", s->failure},
                       {"tokensIssued", s->tokensIssued}});
  }
  return out;
}

void RemoteRelay::noteToOperators(Session& s, std::string_view state) {
  const std::string note = Json{{"type", "relay"}, {"state", state}}.dump();
  for (const auto& op : s.operators) op->sendText(note);
}

bool RemoteRelay::endIfDueLocked(Session& s, TimePoint now) {
  if (s.ended) return true;
  if (now < s.expiresAt) return false;
  s.ended = true;
  // The operators learn why before their sockets close; the close follows
  // the note in each socket's queue.
  noteToOperators(s, "expired");
  for (const auto& op : s.operators) op->close(kCloseNormal, "session expired");
  if (s.player) s.player->close(kCloseNormal, "session expired");
  s.operators.clear();
  s.player.reset();
  s.playerToken.clear();
  return true;
}

void RemoteRelay::sweep() {
  const TimePoint now = clock_.now();
  std::lock_guard lk(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    endIfDueLocked(it->second, now);
    if (now >= it->second.expiresAt + kForgetAfter) it = sessions_.erase(it);
    else ++it;
  }
}

// ---------------------------------------------------------------- sockets

UpgradeAnswer RemoteRelay::playerUpgrade(const ServerRequest& req, const std::string& deviceId) {
  const std::string sessionId = req.queryValue("sessionId");
  bool speaks = false;
  std::optional<std::string> presented;
  for (const auto& p : offeredSubprotocols(req)) {
    if (p == kProtocol) speaks = true;
    else if (!presented && p.starts_with(kPlayerTokenPrefix)) presented = p.substr(kPlayerTokenPrefix.size());
  }
  {
    const TimePoint now = clock_.now();
    std::lock_guard lk(mu_);
    Session* s = findLocked(sessionId);
    if (!s) return errorReply(404, "unknown session");
    if (s->deviceId != deviceId) return errorReply(403, "the session belongs to another device");
    if (endIfDueLocked(*s, now)) return errorReply(410, "remote support session expired");
    if (!presented || s->playerToken.empty() || !constantTimeEquals(*presented, s->playerToken))
      return errorReply(401, "the session's player token is required");
  }
  WebSocketAccept a;
  a.subprotocol = speaks ? std::string(kProtocol) : "";
  a.maxMessageBytes = kMaxPlayerMessage;
  a.callbacks.onOpen = [this, sessionId](const WebSocketHandle& h) { playerOpened(sessionId, h); };
  a.callbacks.onMessage = [this, sessionId](const WebSocketHandle& h, std::string data, bool binary) {
    playerMessage(sessionId, h, std::move(data), binary);
  };
  a.callbacks.onClose = [this, sessionId](const WebSocketHandle& h) { playerClosed(sessionId, h); };
  return a;
}

UpgradeAnswer RemoteRelay::operatorUpgrade(const ServerRequest& req) {
  const std::string sessionId = req.queryValue("sessionId");
  {
    const TimePoint now = clock_.now();
    std::lock_guard lk(mu_);
    Session* s = findLocked(sessionId);
    if (!s) return errorReply(404, "unknown session");
    if (endIfDueLocked(*s, now)) return errorReply(410, "remote support session expired");
  }
  WebSocketAccept a;
  a.maxMessageBytes = kMaxOperatorMessage;
  a.callbacks.onOpen = [this, sessionId](const WebSocketHandle& h) { operatorOpened(sessionId, h); };
  a.callbacks.onMessage = [this, sessionId](const WebSocketHandle& h, std::string data, bool binary) {
    operatorMessage(sessionId, h, std::move(data), binary);
  };
  a.callbacks.onClose = [this, sessionId](const WebSocketHandle& h) { operatorClosed(sessionId, h); };
  return a;
}

void RemoteRelay::playerOpened(const std::string& sessionId, const WebSocketHandle& h) {
  const TimePoint now = clock_.now();
  std::lock_guard lk(mu_);
  Session* s = findLocked(sessionId);
  if (!s || endIfDueLocked(*s, now)) {
    // It ended between the upgrade and now.
    h->close(kClosePolicy, "session ended");
    return;
  }
  // One player per session: a newer connection replaces the older.
  if (s->player) s->player->close(kCloseReplaced, "replaced by a newer connection");
  s->player = h;
  noteToOperators(*s, "player-connected");
}

void RemoteRelay::playerMessage(const std::string& sessionId, const WebSocketHandle& h, std::string data, bool binary) {
  const TimePoint now = clock_.now();
  std::lock_guard lk(mu_);
  Session* s = findLocked(sessionId);
  if (!s || s->player != h || endIfDueLocked(*s, now)) return;
  if (binary) {
    ++s->framesFromPlayer;
    s->lastFrameAt = now;
    for (const auto& op : s->operators) op->sendBinary(data);
    return;
  }
  Json j = Json::parse(data, nullptr, false);
  if (j.is_object()) {
    std::string type = jsonString(j, "type");
    if (type == "status") keepNewest(s->statusSeen, clipText(jsonString(j, "state")), kKeepStatus);
    else if (type == "error") keepNewest(s->errorsFromPlayer, clipText(jsonString(j, "message")), kKeepErrors);
  }
  for (const auto& op : s->operators) op->sendText(data);
}

void RemoteRelay::playerClosed(const std::string& sessionId, const WebSocketHandle& h) {
  std::lock_guard lk(mu_);
  Session* s = findLocked(sessionId);
  if (!s || s->player != h) return;  // replaced, or the session ended
  s->player.reset();
  noteToOperators(*s, "player-disconnected");
}

void RemoteRelay::operatorOpened(const std::string& sessionId, const WebSocketHandle& h) {
  const TimePoint now = clock_.now();
  std::lock_guard lk(mu_);
  Session* s = findLocked(sessionId);
  if (!s || endIfDueLocked(*s, now)) {
    h->close(kClosePolicy, "session ended");
    return;
  }
  s->operators.push_back(h);
  // A late operator learns that the player is already there.
  if (s->player) h->sendText(Json{{"type", "relay"}, {"state", "player-connected"}}.dump());
}

void RemoteRelay::operatorMessage(const std::string& sessionId, const WebSocketHandle&, std::string data,
                                  bool binary) {
  const TimePoint now = clock_.now();
  std::lock_guard lk(mu_);
  Session* s = findLocked(sessionId);
  if (!s || endIfDueLocked(*s, now) || !s->player) return;
  // Passed on as it came: the player judges what it can apply.
  if (binary) s->player->sendBinary(std::move(data));
  else s->player->sendText(std::move(data));
}

void RemoteRelay::operatorClosed(const std::string& sessionId, const WebSocketHandle& h) {
  std::lock_guard lk(mu_);
  Session* s = findLocked(sessionId);
  if (!s) return;
  std::erase(s->operators, h);
}

// ---------------------------------------------------------------- state

void RemoteRelay::saveTo(Json& state) const {
  std::lock_guard lk(mu_);
  Json sessions = Json::array();
  for (const auto& [id, s] : sessions_)
    sessions.push_back(Json{{"id", s.id},
                            {"deviceId", s.deviceId},
                            {"expiresAt", timeText(s.expiresAt)},
                            {"tokensIssued", s.tokensIssued},
                            {"failure", s.failure}});
  state["remoteSessions"] = sessions;
}

void RemoteRelay::loadFrom(const Json& state) {
  std::lock_guard lk(mu_);
  for (const auto& r : jsonArray(state, "remoteSessions")) {
    Session s;
    s.id = jsonString(r, "id");
    if (s.id.empty()) continue;
    s.deviceId = jsonString(r, "deviceId");
    s.expiresAt = timeFrom(r, "expiresAt");
    s.tokensIssued = static_cast<int>(jsonInt(r, "tokensIssued"));
    s.failure = jsonString(r, "failure");
    s.order = ++nextOrder_;
    sessions_[s.id] = std::move(s);
  }
}

}  // namespace ostrel::service
