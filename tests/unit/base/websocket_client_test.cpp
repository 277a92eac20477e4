#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/http_server.hpp"
#include "base/websocket_client.hpp"
#include "support/background.hpp"
#include "support/loopback_server.hpp"
#include "support/process.hpp"
#include "support/tls_certificate.hpp"
#include "support/websocket_server.hpp"

using namespace ostrel;
using namespace std::chrono_literals;
using ostrel::testing::WebSocketTestServer;
using ostrel::testing::WsServerMode;
using ostrel::testing::WsServerOptions;

namespace {

// The device token that addresses carry in their query: no error text may
// show it.
const std::string kWsSecret = "tok-7Qx93-do-not-print";
const std::string kWsPath = "/device/live";
const std::string kWsResource = kWsPath + "?token=" + kWsSecret + "&v=2";
constexpr auto kWsOpenLimit = 12s;  // what the callers pass

void expectWsSecretKept(const Error& e) {
  EXPECT_EQ(e.message().find(kWsSecret), std::string::npos) << e.message();
  EXPECT_EQ(e.message().find("token="), std::string::npos) << e.message();
}

std::unique_ptr<WebSocket> dialWs(const std::string& url, std::vector<std::string> protocols = {},
                                  WebSocketOptions options = {}) {
  auto ws = WebSocket::dial(Context::background(), url, kWsOpenLimit, std::move(protocols), std::move(options));
  EXPECT_TRUE(ws) << (ws ? "" : ws.error().message());
  return ws ? std::move(*ws) : nullptr;
}

std::string wsAllBytes(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 % 256);
  return s;
}

}  // namespace

TEST(WebSocketClient, TextAndBinaryMessagesMakeTheRoundTrip) {
  WebSocketTestServer server;
  auto ws = dialWs(server.url(kWsResource));
  ASSERT_TRUE(ws);
  // The whole resource reaches the server; messages print it without the query.
  ASSERT_EQ(server.handshakes().size(), 1u);
  EXPECT_EQ(server.handshakes()[0].target, kWsResource);
  EXPECT_EQ(server.handshakes()[0].host, fmt::format("127.0.0.1:{}", server.port()));
  EXPECT_EQ(ws->printableAddress(), server.url(kWsPath));

  struct Case {
    std::string data;
    bool binary;
  };
  const std::vector<Case> cases = {
      {"hello", false},
      {"", false},
      {"caf\xc3\xa9 \xe2\x9c\x93", false},
      {wsAllBytes(256), true},
      {"", true},
      {wsAllBytes(300 * 1024), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.binary ? "binary" : "text") << " of " << c.data.size() << " bytes");
    auto sent = c.binary ? ws->writeBinary(c.data) : ws->writeText(c.data);
    ASSERT_TRUE(sent) << sent.error().message();
    auto got = ws->read();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->binary, c.binary);
    EXPECT_EQ(got->data, c.data);
  }

  // A writer and a reader on different threads at once: every message comes
  // back whole and in order.
  constexpr int kCount = 40;
  auto writer = ostrel::testing::inBackground([&] {
    for (int i = 0; i < kCount; ++i) {
      auto sent = i % 2 ? ws->writeBinary(fmt::format("b{}", i)) : ws->writeText(fmt::format("t{}", i));
      if (!sent) return sent.error().message();
    }
    return std::string();
  });
  for (int i = 0; i < kCount; ++i) {
    auto got = ws->read();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->data, fmt::format("{}{}", i % 2 ? "b" : "t", i));
    EXPECT_EQ(got->binary, i % 2 == 1);
  }
  ASSERT_TRUE(ostrel::testing::finishes(writer));
  EXPECT_EQ(writer.get(), "");
}

TEST(WebSocketClient, SubprotocolsAreOfferedInOrderAndTheChoiceIsKnown) {
  struct Case {
    const char* name;
    std::vector<std::string> serverSpeaks;
    std::string forced;
    std::vector<std::string> offered;
    std::string chosen;           // when the dial succeeds
    std::string failureContains;  // when it must fail
  };
  const std::vector<Case> cases = {
      {"the client's first choice the server speaks", {"view.v1", "remote.v2"}, "", {"remote.v2", "view.v1"},
       "remote.v2", ""},
      {"a later offer when the first is unknown", {"view.v1"}, "", {"remote.v2", "view.v1"}, "view.v1", ""},
      {"none in common", {"other"}, "", {"remote.v2", "view.v1"}, "", ""},
      {"nothing offered", {"view.v1"}, "", {}, "", ""},
      {"a choice never offered", {}, "rogue.v9", {"remote.v2"}, "", "\"rogue.v9\", which was not offered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsServerOptions o;
    o.protocols = c.serverSpeaks;
    o.forcedProtocol = c.forced;
    WebSocketTestServer server(o);
    auto ws = WebSocket::dial(Context::background(), server.url(kWsResource), kWsOpenLimit, c.offered);
    ASSERT_EQ(server.handshakes().size(), 1u);
    EXPECT_EQ(server.handshakes()[0].offered, c.offered);
    if (!c.failureContains.empty()) {
      ASSERT_FALSE(ws);
      EXPECT_NE(ws.error().message().find(c.failureContains), std::string::npos) << ws.error().message();
      expectWsSecretKept(ws.error());
      continue;
    }
    ASSERT_TRUE(ws) << ws.error().message();
    EXPECT_EQ(server.handshakes()[0].chosen, c.chosen);
    EXPECT_EQ((*ws)->subprotocol(), c.chosen);
  }

  // A name that cannot go in the header is refused before any connection.
  WebSocketTestServer server;
  auto bad = WebSocket::dial(Context::background(), server.url(kWsResource), kWsOpenLimit, {"a b"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("subprotocol \"a b\""), std::string::npos) << bad.error().message();
  EXPECT_EQ(server.connections(), 0);
}

TEST(WebSocketClient, OpeningAgainstAServerThatNeverUpgradesTimesOut) {
  WebSocketTestServer server({.mode = WsServerMode::NoUpgrade});
  auto dial = ostrel::testing::inBackground(
      [&] { return WebSocket::dial(Context::background(), server.url(kWsResource), 1s, {"view.v1"}); });
  ASSERT_TRUE(ostrel::testing::finishes(dial)) << "the opening outlived its limit";
  auto ws = dial.get();
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().find<WebSocketTimeout>(), nullptr);
  EXPECT_FALSE(isCancellation(ws.error()));
  EXPECT_NE(ws.error().message().find("timed out after 1s"), std::string::npos) << ws.error().message();
  EXPECT_NE(ws.error().message().find(kWsPath), std::string::npos) << ws.error().message();
  expectWsSecretKept(ws.error());
  EXPECT_EQ(server.connections(), 1);
}

TEST(WebSocketClient, EndingTheContextAbortsTheOpening) {
  WebSocketTestServer server({.mode = WsServerMode::NoUpgrade});
  const Context ctx = Context::background().child();
  // A limit far beyond the test's guard: only the context can end this.
  auto dial = ostrel::testing::inBackground(
      [&] { return WebSocket::dial(ctx, server.url(kWsResource), 10min, {}); });
  ASSERT_TRUE(server.awaitConnections(1));
  ctx.cancel();
  ASSERT_TRUE(ostrel::testing::finishes(dial)) << "the opening went on after the context ended";
  auto ws = dial.get();
  ASSERT_FALSE(ws);
  EXPECT_TRUE(isCancellation(ws.error())) << ws.error().message();
  expectWsSecretKept(ws.error());

  // A context that has already ended opens nothing.
  auto late = WebSocket::dial(ctx, server.url(kWsResource), kWsOpenLimit, {});
  ASSERT_FALSE(late);
  EXPECT_TRUE(isCancellation(late.error()));
  EXPECT_EQ(server.connections(), 1);
}

TEST(WebSocketClient, EndingTheContextOrClosingEndsABlockedRead) {
  enum class End { Context, Close };
  for (End how : {End::Context, End::Close}) {
    SCOPED_TRACE(how == End::Context ? "context ended" : "closed");
    WebSocketTestServer server;
    const Context ctx = Context::background().child();
    auto opened = WebSocket::dial(ctx, server.url(kWsResource), kWsOpenLimit, {});
    ASSERT_TRUE(opened) << opened.error().message();
    auto ws = std::move(*opened);
    // The server sends nothing unasked: the read blocks until the end.
    auto reading = ostrel::testing::inBackground([&] { return ws->read(); });
    if (how == End::Context) {
      ctx.cancel();
    } else {
      // From two threads at once: closing is safe anywhere, any number of times.
      auto other = ostrel::testing::inBackground([&] { ws->close(); });
      ws->close();
      ASSERT_TRUE(ostrel::testing::finishes(other));
    }
    ASSERT_TRUE(ostrel::testing::finishes(reading)) << "the read stayed blocked";
    auto got = reading.get();
    ASSERT_FALSE(got);
    if (how == End::Context) {
      EXPECT_TRUE(isCancellation(got.error())) << got.error().message();
    } else {
      EXPECT_NE(got.error().find<WebSocketClosed>(), nullptr) << got.error().message();
      EXPECT_FALSE(got.error().find<WebSocketClosed>()->byPeer);
    }
    expectWsSecretKept(got.error());
    // Closed for good: later calls fail at once with the same reason.
    auto write = ws->writeText("after");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message(), got.error().message());
    ws->close();
  }
}

TEST(WebSocketClient, ThePeersCloseEndsTheConnectionWithItsCode) {
  WebSocketTestServer server;
  auto ws = dialWs(server.url(kWsResource));
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->writeText(std::string(ostrel::testing::kWsCloseRequest)));
  auto got = ws->read();
  ASSERT_FALSE(got);
  const auto* closed = got.error().find<WebSocketClosed>();
  ASSERT_NE(closed, nullptr) << got.error().message();
  EXPECT_TRUE(closed->byPeer);
  EXPECT_EQ(closed->code, ostrel::testing::kWsServerCloseCode);
  EXPECT_NE(got.error().message().find("closed by the peer (code 4001"), std::string::npos) << got.error().message();
  EXPECT_FALSE(ws->writeText("after"));
}

TEST(WebSocketClient, AMessageOverTheLimitIsRefused) {
  WebSocketTestServer server;
  auto ws = dialWs(server.url(kWsResource), {}, {.maxMessageBytes = 1000});
  ASSERT_TRUE(ws);
  // Up to the limit is fine; the limit is the reader's, not the writer's.
  ASSERT_TRUE(ws->writeBinary(std::string(1000, 'a')));
  auto fits = ws->read();
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->data.size(), 1000u);

  ASSERT_TRUE(ws->writeText(std::string(1001, 'b')));
  auto tooBig = ws->read();
  ASSERT_FALSE(tooBig);
  EXPECT_NE(tooBig.error().find<WebSocketTooLarge>(), nullptr) << tooBig.error().message();
  EXPECT_NE(tooBig.error().message().find("larger than the limit of 1000 bytes"), std::string::npos)
      << tooBig.error().message();
  expectWsSecretKept(tooBig.error());
  // The connection is closed after it.
  EXPECT_FALSE(ws->read());
  EXPECT_FALSE(ws->writeText("again"));
}

TEST(WebSocketClient, AWriteThePeerNeverTakesTimesOutAndCloses) {
  WebSocketTestServer server({.mode = WsServerMode::Silent});
  auto ws = dialWs(server.url(kWsResource), {}, {.writeTimeout = 1s});
  ASSERT_TRUE(ws);
  // The peer reads nothing: once the socket's buffers are full, a write
  // cannot finish.
  auto writing = ostrel::testing::inBackground([&]() -> std::optional<Error> {
    const std::string chunk(1024 * 1024, 'x');
    for (int i = 0; i < 512; ++i) {
      if (auto sent = ws->writeBinary(chunk); !sent) return sent.error();
    }
    return std::nullopt;
  });
  ASSERT_TRUE(ostrel::testing::finishes(writing)) << "a write went on past its limit";
  auto failed = writing.get();
  ASSERT_TRUE(failed) << "every write went through to a peer that reads nothing";
  EXPECT_NE(failed->find<WebSocketTimeout>(), nullptr) << failed->message();
  EXPECT_NE(failed->message().find("write timed out after 1s"), std::string::npos) << failed->message();
  expectWsSecretKept(*failed);
  // The connection is closed: what follows fails with the same reason.
  auto next = ws->writeText("more");
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), failed->message());
  EXPECT_FALSE(ws->read());
}

TEST(WebSocketClient, SecureConnectionsCheckTheCertificateAndItsName) {
  ostrel::testing::TempDir dir("websocket-tls");
  struct Case {
    const char* name;
    std::string certifiedName;  // what the server's certificate names
    std::string dialHost;
    bool trustTheCertificate;
    std::string failureContains;  // "" when the connection must open
  };
  const std::vector<Case> cases = {
      {"trusted, for its address", "127.0.0.1", "127.0.0.1", true, ""},
      {"trusted, for its name", "localhost", "localhost", true, ""},
      {"not trusted", "127.0.0.1", "127.0.0.1", false, "certificate"},
      {"trusted, for another name", "other.example", "127.0.0.1", true, "TLS handshake"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cert = ostrel::testing::makeSelfSignedCertificate(c.certifiedName);
    const auto caFile = dir.path() / fmt::format("ca-{}.pem", ++n);
    ostrel::testing::writeText(caFile, cert.certPem);
    WebSocketTestServer server({.certPem = cert.certPem, .keyPem = cert.keyPem});
    const std::string url = fmt::format("wss://{}:{}{}", c.dialHost, server.port(), kWsResource);
    WebSocketOptions o;
    if (c.trustTheCertificate) o.caFile = caFile;
    auto ws = WebSocket::dial(Context::background(), url, kWsOpenLimit, {"view.v1"}, o);
    if (!c.failureContains.empty()) {
      ASSERT_FALSE(ws);
      EXPECT_NE(ws.error().message().find(c.failureContains), std::string::npos) << ws.error().message();
      EXPECT_NE(ws.error().message().find("wss://" + c.dialHost), std::string::npos) << ws.error().message();
      expectWsSecretKept(ws.error());
      EXPECT_TRUE(server.handshakes().empty());
      continue;
    }
    ASSERT_TRUE(ws) << ws.error().message();
    ASSERT_TRUE((*ws)->writeText("over TLS"));
    auto got = (*ws)->read();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->data, "over TLS");
    ASSERT_EQ(server.handshakes().size(), 1u);
    EXPECT_EQ(server.handshakes()[0].target, kWsResource);
  }

  WebSocketOptions missing;
  missing.caFile = dir.path() / "absent.pem";
  auto noCa = WebSocket::dial(Context::background(), "wss://127.0.0.1:1" + kWsResource, kWsOpenLimit, {}, missing);
  ASSERT_FALSE(noCa);
  EXPECT_NE(noCa.error().message().find("CA file"), std::string::npos) << noCa.error().message();
  expectWsSecretKept(noCa.error());
}

TEST(WebSocketClient, ErrorsNameTheAddressWithoutItsQuery) {
  // An HTTP server that knows nothing of WebSocket refuses the upgrade.
  auto plainHttp = ostrel::testing::serveOnLoopback([](const ServerRequest&) { return ServerResponse::notFound(); });
  ASSERT_TRUE(plainHttp);
  const std::string refusedPort = fmt::format("{}", ostrel::testing::freePort());
  struct Case {
    std::string address;
    std::string printed;  // what the message must show of it
    std::string contains;
  };
  const std::string httpHost = fmt::format("127.0.0.1:{}", plainHttp->port());
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1" + kWsResource, "http://127.0.0.1:1" + kWsPath, "not a ws:// or wss:// address"},
      {"ws://" + httpHost + kWsResource, "ws://" + httpHost + kWsPath, "upgrade refused: 404"},
      {"ws://127.0.0.1:" + refusedPort + kWsResource, "ws://127.0.0.1:" + refusedPort + kWsPath, "connect: "},
      {"ws://127.0.0.1:" + refusedPort + kWsResource + "#frag", "ws://127.0.0.1:" + refusedPort + kWsPath,
       "connect: "},
      {"ws://user:" + kWsSecret + "@127.0.0.1:1" + kWsResource, "ws://127.0.0.1:1" + kWsPath, "user information"},
      {"ws://127.0.0.1:99999" + kWsResource, "ws://127.0.0.1:99999" + kWsPath, "invalid port"},
      {"ws://127.0.0.1:1/a b?token=" + kWsSecret, "ws://127.0.0.1:1/a b", "spaces or control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    EXPECT_EQ(webSocketPrintableAddress(c.address), c.printed);
    auto ws = WebSocket::dial(Context::background(), c.address, kWsOpenLimit, {});
    ASSERT_FALSE(ws);
    EXPECT_NE(ws.error().message().find(c.contains), std::string::npos) << ws.error().message();
    EXPECT_NE(ws.error().message().find("\"" + c.printed + "\""), std::string::npos) << ws.error().message();
    expectWsSecretKept(ws.error());
  }
}
