#pragma once
// The service's WebSockets in tests: dialling them with the project's
// client, reading with a guard against a hang, tickets.
#include <future>

#include "base/context.hpp"
#include "base/websocket_client.hpp"
#include "harness.hpp"

namespace ostrel::service::testing {

using Socket = std::unique_ptr<WebSocket>;

class SocketTest : public ServiceTest {
protected:
  // A guard against a hang, never a timing.
  static constexpr std::chrono::seconds kReadLimit{30};

  std::string wsUrl(const std::string& pathAndQuery) const {
    return "ws://127.0.0.1:" + std::to_string(server->port()) + pathAndQuery;
  }
  Result<Socket> dial(const std::string& pathAndQuery, std::vector<std::string> protocols = {}) {
    return WebSocket::dial(Context::background(), wsUrl(pathAndQuery), std::chrono::seconds(12),
                           std::move(protocols));
  }
  Socket mustDial(const std::string& pathAndQuery, std::vector<std::string> protocols = {}) {
    auto ws = dial(pathAndQuery, std::move(protocols));
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().message());
    return ws ? std::move(*ws) : nullptr;
  }
  // The status a refused upgrade answered, or 0 when it was not refused.
  int refusedWith(const std::string& pathAndQuery, std::vector<std::string> protocols = {}) {
    auto ws = dial(pathAndQuery, std::move(protocols));
    if (ws) return 0;
    const std::string m = ws.error().message();
    const std::string mark = "upgrade refused: ";
    auto at = m.find(mark);
    return at == std::string::npos ? -1 : std::atoi(m.c_str() + at + mark.size());
  }

  // The next message; closes the socket (and fails) when none comes within
  // the guard.
  static Result<WebSocketMessage> next(WebSocket& ws) {
    auto f = std::async(std::launch::async, [&ws] { return ws.read(); });
    if (f.wait_for(kReadLimit) != std::future_status::ready) ws.close();
    return f.get();
  }
  // The next message, which must be text; "" when there is none.
  static std::string nextText(WebSocket& ws) {
    auto m = next(ws);
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    if (!m) return {};
    EXPECT_FALSE(m->binary);
    return m->data;
  }
  static Json nextJson(WebSocket& ws) { return Json::parse(nextText(ws), nullptr, false); }
  // The next binary message, past any text; "" when there is none.
  static std::string nextBinary(WebSocket& ws) {
    for (;;) {
      auto m = next(ws);
      EXPECT_TRUE(m) << (m ? "" : m.error().message());
      if (!m) return {};
      if (m->binary) return m->data;
    }
  }
  // The close code that ends the socket, after any messages still coming;
  // -1 when it did not end with a close.
  static int closeCode(WebSocket& ws) {
    for (;;) {
      auto m = next(ws);
      if (m) continue;
      const auto* closed = m.error().find<WebSocketClosed>();
      return closed ? closed->code : -1;
    }
  }

  std::string ticket() {
    auto r = admin("POST", "ws-ticket", Json::object());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("ticket", "");
  }
};

}  // namespace ostrel::service::testing
