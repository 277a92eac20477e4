#pragma once
// A small HTTP/1.1 server for loopback endpoints. Handlers run on the server's
// own thread and must answer quickly; long work belongs on a task of its own.
//
// With an upgrade handler it also takes WebSocket connections: the handler
// sees the upgrade request and either refuses it with a plain HTTP answer or
// accepts it with callbacks, which then run on the server's threads for the
// life of the connection.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace ostrel {

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // without the query
  std::string query;   // after "?", undecoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remoteAddress;  // IP text of the peer
  int remotePort = 0;         // the peer's port: one per connection

  std::string header(std::string_view name) const;
  // The decoded value of one query key, or "".
  std::string queryValue(std::string_view key) const;
};

struct ServerResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static ServerResponse text(int status, std::string body, std::string type = "text/plain; charset=utf-8");
  static ServerResponse json(int status, std::string body);
  static ServerResponse notFound();
};

// The server's side of one accepted WebSocket connection. Every call is safe
// from any thread and never blocks on the network: messages are queued and
// written one at a time by the server's threads, each within the write time
// limit (a write that takes longer closes the connection).
//
// The queue is bounded, so that a peer that reads slowly never makes the
// sender wait or the server's memory grow: past the limit the oldest binary
// messages waiting are dropped first (a newer picture replaces an older
// one); when text alone is still over it, the peer is too far behind to
// follow and the connection is closed.
//
// A handle may outlive its connection and its server: calls on it then do
// nothing.
class ServerWebSocket {
public:
  struct Conn;
  struct Gate;
  ServerWebSocket(std::weak_ptr<Conn> conn, std::shared_ptr<Gate> gate, std::string peer);
  ~ServerWebSocket();
  ServerWebSocket(const ServerWebSocket&) = delete;
  ServerWebSocket& operator=(const ServerWebSocket&) = delete;

  void sendText(std::string text);
  void sendBinary(std::string bytes);
  // Closes the connection with code once the messages already queued are
  // written; messages sent after it are dropped. More calls do nothing.
  void close(int code = 1000, std::string reason = {});

  // The peer's IP address, as text.
  const std::string& peerAddress() const { return peer_; }
  // What the outgoing queue holds right now (the message being written not
  // included), the most it ever held, and how many messages it dropped.
  size_t queuedBytes() const;
  size_t queuedBytesHighWater() const;
  size_t droppedMessages() const;

private:
  template <class F>
  void withConn(F&& f) const;

  std::weak_ptr<Conn> conn_;
  std::shared_ptr<Gate> gate_;
  std::string peer_;
  std::atomic<size_t> queued_{0};
  std::atomic<size_t> highWater_{0};
  std::atomic<size_t> dropped_{0};
};

using WebSocketHandle = std::shared_ptr<ServerWebSocket>;

// What an accepted WebSocket connection calls. onOpen once the handshake is
// done; then onMessage for each whole message received (never after close()
// was called on the connection); then onClose exactly once, when the
// connection is over for whatever reason (the peer closed it, close()
// completed, a write timed out, the network failed, the server stopped).
// The calls of one connection never overlap; those of different
// connections may. An exception escaping a callback is swallowed; it ends
// nothing.
struct WebSocketCallbacks {
  std::function<void(const WebSocketHandle&)> onOpen;
  std::function<void(const WebSocketHandle&, std::string data, bool binary)> onMessage;
  std::function<void(const WebSocketHandle&)> onClose;
};

struct WebSocketAccept {
  // Answered in Sec-WebSocket-Protocol; "" answers none.
  std::string subprotocol;
  // A larger incoming message ends the connection (close code 1009).
  size_t maxMessageBytes = 1024 * 1024;
  // The outgoing queue's bounds, see ServerWebSocket: its bytes, and the
  // binary messages (pictures) in it. Text messages count in bytes only: a
  // burst of small ones (an operator's input) is no slow peer.
  size_t maxQueuedBytes = 8 * 1024 * 1024;
  size_t maxQueuedMessages = 64;
  std::chrono::milliseconds writeTimeout{10000};
  WebSocketCallbacks callbacks;
};

// A refusal (sent as a plain HTTP answer, and the connection closed) or an
// acceptance.
using UpgradeAnswer = std::variant<ServerResponse, WebSocketAccept>;
using UpgradeHandler = std::function<UpgradeAnswer(const ServerRequest&)>;

struct ServerOptions {
  std::chrono::milliseconds headerTimeout{5000};  // to receive a request's header
  std::chrono::milliseconds bodyTimeout{30000};
  size_t maxBody = 8 * 1024 * 1024;
  int threads = 1;
  // Takes WebSocket upgrade requests when set; without it they go to the
  // request handler like any other request.
  UpgradeHandler upgrade;
};

class HttpServer {
public:
  using Handler = std::function<ServerResponse(const ServerRequest&)>;

  // Binds host:port (port 0 picks a free one) and starts serving at once.
  static Result<std::unique_ptr<HttpServer>> listen(const std::string& host, uint16_t port, Handler handler,
                                                    ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  // Stops accepting, closes connections and joins the threads. Each open
  // WebSocket connection gets its onClose, on the calling thread.
  void stop();

  struct Impl;

private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One whole request as the server's connections read it (the same parser and
// limits: a header of at most 8 KiB, a body of at most maxBody), from bytes
// that hold all of it; the peer fields stay empty. A request cut short or
// malformed is an error.
Result<ServerRequest> parseServerRequest(std::string_view bytes, size_t maxBody = 8 * 1024 * 1024);

// Decodes %XX and "+" of a form-encoded text.
std::string formUnescape(std::string_view s);

}  // namespace ostrel
