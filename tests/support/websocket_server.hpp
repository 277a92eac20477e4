#pragma once
// A WebSocket server on a free loopback port, for tests of the clients that
// talk to one: it echoes, stays silent, never answers the upgrade, or plays
// the test's script, over ws:// or wss://, and records what each upgrade
// request carried. It runs on a thread of its own until it is destroyed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::testing {

enum class WsServerMode {
  // Answers each message with the same message, text or binary. The text
  // message kWsCloseRequest instead makes the server close the connection
  // with code kWsServerCloseCode.
  Echo,
  // Completes the upgrade and then never reads: what the client writes
  // piles up until its writes can go no further.
  Silent,
  // Accepts the TCP connection and never answers the upgrade request.
  NoUpgrade,
  // Keeps every message each connection sends, and sends and closes what
  // the test tells it to (send(), closeConnection()).
  Scripted,
};

inline constexpr std::string_view kWsCloseRequest = "please close";
inline constexpr int kWsServerCloseCode = 4001;

struct WsServerOptions {
  WsServerMode mode = WsServerMode::Echo;
  // The subprotocols the server speaks: it chooses the first one the client
  // offers that it speaks, or none.
  std::vector<std::string> protocols;
  // When set, the server answers with this subprotocol whatever was offered
  // (a server that breaks the rules).
  std::string forcedProtocol;
  // wss:// when both are set: the server's certificate chain and key (PEM).
  std::string certPem;
  std::string keyPem;
};

// One upgrade request as the server saw it.
struct WsHandshakeSeen {
  std::string target;                 // path and query, as sent
  std::string host;                   // the Host header
  std::vector<std::string> offered;   // Sec-WebSocket-Protocol, in the client's order
  std::string chosen;                 // what the server answered ("" for none)
};

// One message a client sent, in Scripted mode.
struct WsReceived {
  int connection = 0;  // which upgraded connection, counted from 0
  std::string data;
  bool binary = false;
};

class WebSocketTestServer {
public:
  explicit WebSocketTestServer(WsServerOptions options = {});
  ~WebSocketTestServer();
  WebSocketTestServer(const WebSocketTestServer&) = delete;
  WebSocketTestServer& operator=(const WebSocketTestServer&) = delete;

  uint16_t port() const;
  // "ws://127.0.0.1:<port>" (wss:// with a certificate) and pathAndQuery.
  std::string url(std::string_view pathAndQuery = "/") const;
  // TCP connections accepted so far.
  int connections() const;
  std::vector<WsHandshakeSeen> handshakes() const;
  // Wait until n TCP connections were accepted or n upgrade requests were
  // read; false when the limit (a guard against a hang) passed first.
  bool awaitConnections(int n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool awaitHandshakes(int n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // Scripted mode. Connections are counted from 0 in the order their
  // upgrade completed.
  int upgraded() const;
  // Every message received so far, in the order it came.
  std::vector<WsReceived> received() const;
  // Waits until pred holds for the messages received; false when the limit
  // passed first.
  bool awaitReceived(const std::function<bool(const std::vector<WsReceived>&)>& pred,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Queues a message to connection n; false when n never opened or has
  // ended.
  bool send(int connection, std::string data, bool binary = false);
  // Starts the closing handshake of connection n (code 1000).
  bool closeConnection(int connection);
  // Whether connection n has ended (closed by either side, or failed).
  bool ended(int connection) const;
  bool awaitEnded(int connection, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::testing
