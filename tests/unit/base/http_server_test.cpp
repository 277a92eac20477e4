// The HTTP server's WebSocket side: upgrades accepted and refused, messages
// both ways, the size limit, the end of a connection from either side, and
// the bounded queue towards a peer that reads slowly.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "base/websocket_client.hpp"
#include "support/loopback_server.hpp"
#include "support/process.hpp"

using namespace ostrel;
using namespace std::chrono_literals;
using ostrel::testing::eventually;

namespace {

// What the server's callbacks saw.
struct UpgradeLog {
  mutable std::mutex mu;
  std::vector<ServerRequest> upgrades;
  std::vector<WebSocketHandle> opened;
  std::map<const ServerWebSocket*, int> closes;
  std::vector<std::pair<std::string, bool>> messages;

  int closesOf(const WebSocketHandle& h) const {
    std::lock_guard lk(mu);
    auto it = closes.find(h.get());
    return it == closes.end() ? 0 : it->second;
  }
  size_t openCount() const {
    std::lock_guard lk(mu);
    return opened.size();
  }
  WebSocketHandle first() const {
    std::lock_guard lk(mu);
    return opened.empty() ? nullptr : opened.front();
  }
  size_t messageCount() const {
    std::lock_guard lk(mu);
    return messages.size();
  }
};

// Callbacks that record everything and, when echo is set, answer each
// message with the same message.
WebSocketCallbacks recording(UpgradeLog& log, bool echo) {
  WebSocketCallbacks cb;
  cb.onOpen = [&log](const WebSocketHandle& h) {
    std::lock_guard lk(log.mu);
    log.opened.push_back(h);
  };
  cb.onMessage = [&log, echo](const WebSocketHandle& h, std::string data, bool binary) {
    {
      std::lock_guard lk(log.mu);
      log.messages.emplace_back(data, binary);
    }
    if (!echo) return;
    if (binary) h->sendBinary(std::move(data));
    else h->sendText(std::move(data));
  };
  cb.onClose = [&log](const WebSocketHandle& h) {
    std::lock_guard lk(log.mu);
    ++log.closes[h.get()];
  };
  return cb;
}

std::unique_ptr<HttpServer> serveUpgrades(UpgradeHandler upgrade, int threads = 2) {
  ServerOptions o;
  o.threads = threads;
  o.upgrade = std::move(upgrade);
  return ostrel::testing::serveOnLoopback(
      [](const ServerRequest& r) { return ServerResponse::text(200, "plain " + r.path); }, o);
}

std::string wsBase(const HttpServer& s) { return "ws://127.0.0.1:" + std::to_string(s.port()); }

std::unique_ptr<WebSocket> dialServer(const std::string& url, std::vector<std::string> protocols = {}) {
  auto ws = WebSocket::dial(Context::background(), url, 12s, std::move(protocols));
  EXPECT_TRUE(ws) << (ws ? "" : ws.error().message());
  return ws ? std::move(*ws) : nullptr;
}

std::string patterned(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 13 + static_cast<size_t>(seed)) % 256);
  return s;
}

}  // namespace

TEST(HttpServerWebSocket, AnAcceptedUpgradeCarriesMessagesBothWaysAndARefusalIsPlainHttp) {
  UpgradeLog log;
  auto srv = serveUpgrades([&](const ServerRequest& r) -> UpgradeAnswer {
    {
      std::lock_guard lk(log.mu);
      log.upgrades.push_back(r);
    }
    if (r.path == "/ws/locked") return ServerResponse::json(401, R"({"error":"no"})");
    WebSocketAccept a;
    a.subprotocol = r.header("Sec-WebSocket-Protocol").find("echo.v1") != std::string::npos ? "echo.v1" : "";
    a.callbacks = recording(log, true);
    return a;
  });
  ASSERT_TRUE(srv);

  auto ws = dialServer(wsBase(*srv) + "/ws/echo?token=" + formEscape("a b&c"), {"other", "echo.v1"});
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->subprotocol(), "echo.v1");
  ASSERT_TRUE(eventually([&] { return log.openCount() == 1; }));
  {
    std::lock_guard lk(log.mu);
    ASSERT_EQ(log.upgrades.size(), 1u);
    const ServerRequest& seen = log.upgrades[0];
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.path, "/ws/echo");
    EXPECT_EQ(seen.queryValue("token"), "a b&c");
    EXPECT_EQ(seen.header("sec-websocket-protocol"), "other, echo.v1");
    EXPECT_EQ(seen.remoteAddress, "127.0.0.1");
    EXPECT_EQ(log.opened[0]->peerAddress(), "127.0.0.1");
  }

  struct Case {
    std::string data;
    bool binary;
  };
  const std::vector<Case> cases = {
      {"hello", false}, {"", false}, {"caf\xc3\xa9", false}, {patterned(256, 1), true}, {"", true},
      {patterned(300 * 1024, 2), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} of {} bytes", c.binary ? "binary" : "text", c.data.size()));
    auto sent = c.binary ? ws->writeBinary(c.data) : ws->writeText(c.data);
    ASSERT_TRUE(sent) << sent.error().message();
    auto got = ws->read();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->binary, c.binary);
    EXPECT_EQ(got->data, c.data);
  }
  {
    std::lock_guard lk(log.mu);
    ASSERT_EQ(log.messages.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(log.messages[i].first, cases[i].data);
      EXPECT_EQ(log.messages[i].second, cases[i].binary);
    }
  }

  // Without the subprotocol offered, none is answered.
  auto bare = dialServer(wsBase(*srv) + "/ws/echo");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->subprotocol(), "");

  // A refusal is the handler's answer as plain HTTP, and opens nothing.
  auto refused = WebSocket::dial(Context::background(), wsBase(*srv) + "/ws/locked?token=x", 12s, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("upgrade refused: 401"), std::string::npos) << refused.error().message();
  EXPECT_TRUE(eventually([&] { return log.openCount() == 2; }));

  // Requests that are not upgrades still reach the request handler.
  HttpRequest plain;
  plain.url = "http://127.0.0.1:" + std::to_string(srv->port()) + "/ws/echo";
  auto r = httpDo(plain);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "plain /ws/echo");
  std::lock_guard lk(log.mu);
  EXPECT_EQ(log.upgrades.size(), 3u);
}

TEST(HttpServerWebSocket, AMessageOverTheLimitEndsTheConnection) {
  UpgradeLog log;
  auto srv = serveUpgrades([&](const ServerRequest&) -> UpgradeAnswer {
    WebSocketAccept a;
    a.maxMessageBytes = 1000;
    a.callbacks = recording(log, true);
    return a;
  });
  ASSERT_TRUE(srv);
  auto ws = dialServer(wsBase(*srv) + "/ws/limited");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->writeBinary(patterned(1000, 3)));
  auto atLimit = ws->read();
  ASSERT_TRUE(atLimit) << atLimit.error().message();
  EXPECT_EQ(atLimit->data.size(), 1000u);

  ASSERT_TRUE(ws->writeText(std::string(1001, 'x')));
  auto over = ws->read();
  ASSERT_FALSE(over);
  const auto* closed = over.error().find<WebSocketClosed>();
  ASSERT_NE(closed, nullptr) << over.error().message();
  EXPECT_EQ(closed->code, 1009) << over.error().message();
  auto h = log.first();
  ASSERT_TRUE(h);
  ASSERT_TRUE(eventually([&] { return log.closesOf(h) == 1; }));
  srv->stop();
  EXPECT_EQ(log.closesOf(h), 1);
  EXPECT_EQ(log.messageCount(), 1u);  // the message over the limit never reached the handler
}

TEST(HttpServerWebSocket, EitherSideEndsTheConnectionAndOnCloseComesOnce) {
  enum class Ender { Client, Server, ServerStops };
  struct Case {
    const char* name;
    Ender ender;
  };
  const std::vector<Case> cases = {
      {"the client closes", Ender::Client},
      {"the server closes", Ender::Server},
      {"the server stops", Ender::ServerStops},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeLog log;
    auto srv = serveUpgrades([&](const ServerRequest&) -> UpgradeAnswer {
      WebSocketAccept a;
      a.callbacks = recording(log, true);
      return a;
    });
    ASSERT_TRUE(srv);
    auto ws = dialServer(wsBase(*srv) + "/ws/ends");
    ASSERT_TRUE(ws);
    ASSERT_TRUE(eventually([&] { return log.openCount() == 1; }));
    WebSocketHandle h = log.first();

    switch (c.ender) {
      case Ender::Client:
        ws->close();
        ASSERT_TRUE(eventually([&] { return log.closesOf(h) == 1; }));
        break;
      case Ender::Server: {
        // What was queued before the close arrives before it.
        h->sendText("bye-1");
        h->sendBinary("bye-2");
        h->close(4005, "done here");
        h->sendText("after the close");
        auto first = ws->read();
        ASSERT_TRUE(first) << first.error().message();
        EXPECT_EQ(first->data, "bye-1");
        auto second = ws->read();
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_EQ(second->data, "bye-2");
        EXPECT_TRUE(second->binary);
        auto end = ws->read();
        ASSERT_FALSE(end);
        const auto* closed = end.error().find<WebSocketClosed>();
        ASSERT_NE(closed, nullptr) << end.error().message();
        EXPECT_EQ(closed->code, 4005);
        EXPECT_TRUE(closed->byPeer);
        ASSERT_TRUE(eventually([&] { return log.closesOf(h) == 1; }));
        h->close(1000);  // again: nothing more happens
        break;
      }
      case Ender::ServerStops:
        srv->stop();
        // Called by stop() itself, before it returns.
        EXPECT_EQ(log.closesOf(h), 1);
        EXPECT_FALSE(ws->read());
        break;
    }
    srv.reset();
    EXPECT_EQ(log.closesOf(h), 1);
    // A handle kept past its server does nothing.
    h->sendText("late");
    h->close(1000);
    EXPECT_EQ(log.closesOf(h), 1);
  }
}

TEST(HttpServerWebSocket, APeerThatReadsSlowlyLosesOldPicturesNotMemory) {
  UpgradeLog log;
  auto srv = serveUpgrades([&](const ServerRequest&) -> UpgradeAnswer {
    WebSocketAccept a;  // the default bounds: 8 MiB, 64 messages
    // Not this test's subject, and the client only starts reading once
    // everything is sent: a write may wait that long on a slow machine.
    a.writeTimeout = std::chrono::minutes(5);
    a.callbacks = recording(log, false);
    return a;
  });
  ASSERT_TRUE(srv);
  auto ws = dialServer(wsBase(*srv) + "/ws/slow");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(eventually([&] { return log.openCount() == 1; }));
  WebSocketHandle h = log.first();

  // Far more than the socket buffers and the queue hold, while the client
  // reads nothing.
  constexpr int kPictures = 150;
  constexpr size_t kSize = 512 * 1024;
  const std::string picture = patterned(kSize - 8, 5);
  for (int i = 0; i < kPictures; ++i) h->sendBinary(fmt::format("{:08}", i) + picture);
  h->sendText("last");
  const size_t dropped = h->droppedMessages();
  EXPECT_GT(dropped, 0u);
  EXPECT_LE(h->queuedBytesHighWater(), 8u * 1024 * 1024);
  EXPECT_LE(h->queuedBytes(), 8u * 1024 * 1024);

  // What does arrive comes in order, the newest picture and the text
  // among it.
  int received = 0;
  int lastIndex = -1;
  for (;;) {
    auto m = ws->read();
    ASSERT_TRUE(m) << m.error().message();
    if (!m->binary) {
      EXPECT_EQ(m->data, "last");
      break;
    }
    ASSERT_EQ(m->data.size(), kSize);
    int index = std::stoi(m->data.substr(0, 8));
    EXPECT_GT(index, lastIndex);
    EXPECT_TRUE(m->data.substr(8) == picture);
    lastIndex = index;
    ++received;
  }
  EXPECT_EQ(lastIndex, kPictures - 1);
  EXPECT_EQ(static_cast<size_t>(received) + dropped, static_cast<size_t>(kPictures));
  EXPECT_EQ(h->queuedBytes(), 0u);
  EXPECT_EQ(log.closesOf(h), 0);
}

TEST(HttpServerWebSocket, ABurstOfSmallTextMessagesIsKeptWhole) {
  // An operator's input comes in bursts of many small messages: they count
  // in bytes, not against the pictures' message bound.
  UpgradeLog log;
  auto srv = serveUpgrades([&](const ServerRequest&) -> UpgradeAnswer {
    WebSocketAccept a;
    a.writeTimeout = std::chrono::minutes(5);
    a.callbacks = recording(log, false);
    return a;
  });
  ASSERT_TRUE(srv);
  auto ws = dialServer(wsBase(*srv) + "/ws/burst");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(eventually([&] { return log.openCount() == 1; }));
  WebSocketHandle h = log.first();
  constexpr int kMessages = 2000;
  for (int i = 0; i < kMessages; ++i) h->sendText(fmt::format(R"({{"type":"pointer","n":{}}})", i));
  EXPECT_EQ(h->droppedMessages(), 0u);
  for (int i = 0; i < kMessages; ++i) {
    auto m = ws->read();
    ASSERT_TRUE(m) << "message " << i << ": " << m.error().message();
    ASSERT_EQ(m->data, fmt::format(R"({{"type":"pointer","n":{}}})", i));
  }
  EXPECT_EQ(log.closesOf(h), 0);
  srv->stop();
}

TEST(HttpServerWebSocket, AWriteThePeerNeverTakesEndsTheConnectionAtItsLimit) {
  UpgradeLog log;
  auto srv = serveUpgrades([&](const ServerRequest&) -> UpgradeAnswer {
    WebSocketAccept a;
    a.writeTimeout = 300ms;
    a.callbacks = recording(log, false);
    return a;
  });
  ASSERT_TRUE(srv);
  auto ws = dialServer(wsBase(*srv) + "/ws/stuck");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(eventually([&] { return log.openCount() == 1; }));
  WebSocketHandle h = log.first();
  for (int i = 0; i < 64; ++i) h->sendBinary(patterned(1024 * 1024, i));
  ASSERT_TRUE(eventually([&] { return log.closesOf(h) == 1; }));
  // The client finds the connection gone once it reads what had arrived.
  for (int i = 0; i < 64; ++i) {
    if (!ws->read()) break;
  }
  EXPECT_FALSE(ws->read());
  srv->stop();
  EXPECT_EQ(log.closesOf(h), 1);
}

// Raw bytes through the connections' request parser: whole requests give
// the handler's view of them, anything cut short or malformed an error.
TEST(HttpServerRequestParser, WholeRequestsParseAndBrokenOnesFail) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::string method, path, query, body;
  };
  const std::vector<Case> cases = {
      {"plain get", "GET /played?key=k&id=a%20b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true, "GET", "/played",
       "key=k&id=a%20b", ""},
      {"body by length", "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", true, "POST", "/x", "", "hello"},
      {"chunked body", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true, "POST",
       "/c", "", "hello"},
      {"body cut short", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", false, "", "", "", ""},
      {"header cut short", "GET / HTTP/1.1\r\nHost: x\r\n", false, "", "", "", ""},
      {"not http", "hello there\r\n\r\n", false, "", "", "", ""},
      {"nothing", "", false, "", "", "", ""},
      {"body over the limit", "POST /x HTTP/1.1\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b'), false, "",
       "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = parseServerRequest(c.bytes, 16);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(r.error().message().starts_with("bad request: ")) << c.name << ": " << r.error().message();
      continue;
    }
    EXPECT_EQ(r->method, c.method) << c.name;
    EXPECT_EQ(r->path, c.path) << c.name;
    EXPECT_EQ(r->query, c.query) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
  }
  auto get = parseServerRequest(cases[0].bytes);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->queryValue("id"), "a b");
  EXPECT_EQ(get->header("host"), "127.0.0.1");
}
