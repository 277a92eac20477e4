#pragma once
// Remote-support sessions and their relay. An administrator starts a session
// for a device (which queues REMOTE_SUPPORT_START); the device asks for the
// session's player token, opens the player socket with it and streams its
// desktop as JPEG pictures; operators, each with a one-time ticket, open the
// operator socket of the session, see every picture and send input, which
// goes to the player as it came. At the session's expiry both sides are
// closed.
//
// Sessions live in memory; the state file keeps what the admin list shows
// of them (never a token), so a restarted service still lists them, and a
// device asks for a new player token.
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "util.hpp"

namespace ostrel::service {

class CommandQueue;

class RemoteRelay {
public:
  // The subprotocol the relay speaks, and the prefix of the one that carries
  // the player token.
  static constexpr std::string_view kProtocol = "zarnith-remote";
  static constexpr std::string_view kPlayerTokenPrefix = "player.";
  // Pictures are at most 3 MiB; operator input is small, but anything up to
  // 1 MiB is passed on so that the player's own refusal of it shows.
  static constexpr size_t kMaxPlayerMessage = 4 * 1024 * 1024;
  static constexpr size_t kMaxOperatorMessage = 1024 * 1024;

  RemoteRelay(const Clock& clock, CommandQueue& commands) : clock_(clock), commands_(commands) {}

  // Opens a session for the device and queues the command that starts it:
  // sessionId, expiresAt, commandId.
  Json start(const std::string& deviceId, std::chrono::seconds ttl);
  // A new player token for the device's session (the one before it no
  // longer opens the player socket): playerToken, expiresAt.
  std::expected<Json, Refusal> issueToken(const std::string& sessionId, const std::string& deviceId);
  // A failure the device reports for its session.
  std::optional<Refusal> recordFailure(const std::string& sessionId, const std::string& deviceId,
                                       const std::string& reason);
  // Every session, newest first, without tokens.
  Json sessionsJson() const;

  // The upgrade of the player socket, by a device already known by its
  // token: the session must be the device's, unexpired, and the offered
  // "player.<token>" subprotocol must carry the session's player token.
  UpgradeAnswer playerUpgrade(const ServerRequest& req, const std::string& deviceId);
  // The upgrade of an operator socket (whose ticket the caller has taken): a
  // session that exists and has not expired.
  UpgradeAnswer operatorUpgrade(const ServerRequest& req);

  // Ends the sessions whose time is up (their sockets are closed, operators
  // told) and forgets those that ended a day ago. Also done lazily as
  // messages pass; a periodic call makes sure an idle session ends on time.
  void sweep();

  // The relay's part of the state file: remoteSessions.
  void saveTo(Json& state) const;
  void loadFrom(const Json& state);

private:
  struct Failure {
    std::string reason;
    TimePoint at;
  };
  struct Session {
    std::string id;
    std::string deviceId;
    TimePoint expiresAt;
    uint64_t order = 0;       // creation order, for the list
    std::string playerToken;  // "" until the device asked for one
    int tokensIssued = 0;
    bool ended = false;  // expired, and its sockets closed
    WebSocketHandle player;
    std::vector<WebSocketHandle> operators;
    uint64_t framesFromPlayer = 0;
    std::optional<TimePoint> lastFrameAt;
    std::deque<std::string> statusSeen;
    std::deque<std::string> errorsFromPlayer;
    std::deque<Failure> failures;
    std::string failure;  // the latest reason
  };

  // Under mu_.
  Session* findLocked(const std::string& id);
  // Ends the session when its time is up; true when it has ended.
  bool endIfDueLocked(Session& s, TimePoint now);
  static void noteToOperators(Session& s, std::string_view state);

  void playerOpened(const std::string& sessionId, const WebSocketHandle& h);
  void playerMessage(const std::string& sessionId, const WebSocketHandle& h, std::string data, bool binary);
  void playerClosed(const std::string& sessionId, const WebSocketHandle& h);
  void operatorOpened(const std::string& sessionId, const WebSocketHandle& h);
  void operatorMessage(const std::string& sessionId, const WebSocketHandle& h, std::string data, bool binary);
  void operatorClosed(const std::string& sessionId, const WebSocketHandle& h);

  const Clock& clock_;
  CommandQueue& commands_;
  mutable std::mutex mu_;
  std::map<std::string, Session> sessions_;
  uint64_t nextOrder_ = 0;
};

// The subprotocols a WebSocket upgrade request offers, in order, from every
// Sec-WebSocket-Protocol header it carries.
std::vector<std::string> offeredSubprotocols(const ServerRequest& req);

}  // namespace ostrel::service
