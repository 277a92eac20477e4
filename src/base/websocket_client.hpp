#pragma once
// A WebSocket client connection over ws:// or wss:// (TLS through OpenSSL,
// the server's certificate checked against the system's trusted roots and
// its name). Calls block; any thread may make them: one read and one write
// may be under way at the same time, each behind a lock of its own, and
// close() from anywhere ends both.
//
// The connection's network work runs on a thread of its own, so that a
// write's time limit, the end of the context and close() reach an operation
// that blocks another thread. The thread ends with the connection.
//
// The address's query may carry a secret (a device token): no error text
// ever quotes it. Messages name the address without its query.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ostrel {

// Detail of an opening or a write that ran out of time.
struct WebSocketTimeout {};
// Detail of an incoming message larger than the reader's limit.
struct WebSocketTooLarge {};
// Detail of a connection that is closed: by the peer (its close code, 0
// when it gave none) or by this side (close(), a failure).
struct WebSocketClosed {
  int code = 0;
  bool byPeer = false;
};

struct WebSocketOptions {
  // Each write must be done within this, or it fails and the connection
  // closes: a peer that stops reading must not hold a writer forever.
  std::chrono::milliseconds writeTimeout{10000};
  // The largest message a read accepts; a larger one fails the read and
  // closes the connection.
  size_t maxMessageBytes = 1024 * 1024;
  // wss: trust the certificates of this PEM file instead of the system's
  // roots (a private certificate authority, a test's own certificate). The
  // server's name is checked either way.
  std::filesystem::path caFile;
};

struct WebSocketMessage {
  std::string data;
  bool binary = false;  // a binary message; a text message otherwise
};

class WebSocket {
public:
  // Opens a connection to address ("ws://host[:port]/path?query" or
  // "wss://..."): the name lookup, the TCP connection, the TLS handshake and
  // the upgrade, all within handshakeLimit. subprotocols are offered in the
  // given order; subprotocol() tells the one the server chose. Ending ctx
  // aborts the opening, and later closes the connection, which ends a read
  // or write under way.
  static Result<std::unique_ptr<WebSocket>> dial(const Context& ctx, std::string_view address,
                                                  Duration handshakeLimit, std::vector<std::string> subprotocols,
                                                  WebSocketOptions options = {});
  // close(), then the connection's thread ends. No call may be under way.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The subprotocol the server chose among those offered; "" when it chose
  // none.
  const std::string& subprotocol() const;
  // The address as messages print it: without user information, query or
  // fragment.
  const std::string& printableAddress() const;

  // Sends one whole message within the write time limit. Writes from
  // several threads go one after another. A failed write closes the
  // connection.
  Result<void> writeText(std::string_view text);
  Result<void> writeBinary(std::string_view bytes);
  // Waits for the next whole message (the peer's pings are answered
  // meanwhile). Fails once the connection is closed, with the reason it
  // closed. Reads from several threads go one after another.
  Result<WebSocketMessage> read();
  // Closes the connection: a close frame to the peer when no write is under
  // way, and the socket closed once the peer answers or a short grace has
  // passed; returns when the socket is closed. A read or write under way
  // fails. Safe from any thread, any number of times.
  void close();

  struct Impl;

private:
  explicit WebSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  std::optional<Context::Registration> onCtxDone_;
};

// An address fit for a message: scheme, host, port and path, without user
// information, query or fragment.
std::string webSocketPrintableAddress(std::string_view address);

}  // namespace ostrel
