#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "support/process.hpp"
#include "support/loopback_server.hpp"

using namespace ostrel;
using ostrel::testing::serveOnLoopback;
using ostrel::testing::loopbackBase;
using namespace std::chrono_literals;

namespace {
}  // namespace

TEST(Http, RoundTripWithHeadersBodyAndQuery) {
  ServerRequest seen;
  std::mutex mu;
  auto srv = serveOnLoopback([&](const ServerRequest& r) {
    std::lock_guard lk(mu);
    seen = r;
    return ServerResponse::json(201, R"({"ok":true})");
  });
  HttpRequest req;
  req.method = "POST";
  req.url = loopbackBase(*srv) + "/p/a?x=" + formEscape("a b&c") + "&y=1";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = "{}";
  auto r = httpDo(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->statusText, "201 Created");
  EXPECT_EQ(r->body, R"({"ok":true})");
  std::lock_guard lk(mu);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/p/a");
  EXPECT_EQ(seen.queryValue("x"), "a b&c");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.body, "{}");
  EXPECT_EQ(seen.remoteAddress, "127.0.0.1");
}

TEST(Http, TransportFailuresAreErrorsStatusesAreNot) {
  auto srv = serveOnLoopback([](const ServerRequest& r) {
    if (r.path == "/slow") std::this_thread::sleep_for(600ms);
    return ServerResponse::notFound();
  });
  HttpRequest req;
  req.url = loopbackBase(*srv) + "/missing";
  auto nf = httpDo(req);
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404);
  EXPECT_EQ(nf->statusText, "404 Not Found");

  req.url = loopbackBase(*srv) + "/slow";
  req.timeout = 100ms;
  auto slow = httpDo(req);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().find<HttpTimeout>(), nullptr);
  EXPECT_FALSE(isCancellation(slow.error()));

  HttpRequest closed;
  closed.url = "http://127.0.0.1:1/";
  EXPECT_FALSE(httpDo(closed));
}

TEST(Http, BodyLimitCutsAndMarks) {
  auto srv = serveOnLoopback([](const ServerRequest&) { return ServerResponse::text(200, std::string(100000, 'x')); });
  HttpRequest req;
  req.url = loopbackBase(*srv) + "/";
  req.maxBody = 1000;
  auto r = httpDo(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body.size(), 1000u);
  EXPECT_TRUE(r->truncated);
}

TEST(Http, ServerCutsOffAHalfSentHeader) {
  ServerOptions o;
  o.headerTimeout = 150ms;
  auto srv = serveOnLoopback([](const ServerRequest&) { return ServerResponse::text(200, "ok"); }, o);
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(srv->port())});
  const std::string part = "GET / HTTP/1.1\r\nHost: x\r\n";
  asio::write(sock, asio::buffer(part));
  // The server closes: the read ends with the end of input, not with data.
  char buf[64];
  std::optional<boost::system::error_code> readEnd;
  std::size_t got = 0;
  auto start = std::chrono::steady_clock::now();
  sock.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
    readEnd = ec;
    got = n;
  });
  io.run_for(5s);
  ASSERT_TRUE(readEnd) << "connection still open";
  EXPECT_TRUE(*readEnd) << "an answer came instead of the end";
  EXPECT_EQ(got, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(Http, Escaping) {
  EXPECT_EQ(formEscape("a b+c/d?é"), "a+b%2Bc%2Fd%3F%C3%A9");
  EXPECT_EQ(pathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(formUnescape("a+b%2Fc%zz"), "a b/c%zz");
}

TEST(Http, ProxyFromTheEnvironmentNeverServesThisMachine) {
  // The "proxy" is a loopback server that says who asked it.
  std::mutex mu;
  std::vector<std::string> proxied;
  auto proxy = serveOnLoopback([&](const ServerRequest& r) {
    std::lock_guard lk(mu);
    proxied.push_back(r.header("host"));
    return ServerResponse::json(200, "{}");
  });
  auto direct = serveOnLoopback([](const ServerRequest&) { return ServerResponse::json(200, R"({"direct":true})"); });
  ostrel::testing::setEnv("http_proxy", loopbackBase(*proxy));
  ostrel::testing::setEnv("no_proxy", "intranet.example");
  struct Restore {
    ~Restore() {
      ostrel::testing::unsetEnv("http_proxy");
      ostrel::testing::unsetEnv("no_proxy");
    }
  } restore;

  // Loopback goes straight to its server, by address and by name.
  for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
    HttpRequest req;
    req.url = "http://" + host + ":" + std::to_string(direct->port()) + "/x";
    auto r = httpDo(req);
    ASSERT_TRUE(r) << host << ": " << r.error().message();
    EXPECT_EQ(r->body, R"({"direct":true})") << host;
  }
  // Other hosts still use the proxy, except the ones the environment exempts.
  HttpRequest outside;
  outside.url = "http://signage.example/feed";
  auto r = httpDo(outside);
  ASSERT_TRUE(r) << r.error().message();
  HttpRequest exempt;
  exempt.url = "http://intranet.example:1/";
  exempt.timeout = 2s;
  EXPECT_FALSE(httpDo(exempt));  // no such host: it was not sent to the proxy
  std::lock_guard lk(mu);
  EXPECT_EQ(proxied, std::vector<std::string>{"signage.example"});
}

TEST(Http, RedirectedPostsFollowAsHttpClientsDo) {
  std::mutex mu;
  std::vector<std::string> seen;  // "METHOD path body"
  auto srv = serveOnLoopback([&](const ServerRequest& r) {
    {
      std::lock_guard lk(mu);
      seen.push_back(r.method + " " + r.path + " " + r.body);
    }
    if (r.path.starts_with("/from/")) {
      ServerResponse res = ServerResponse::text(std::stoi(r.path.substr(6)), "");
      res.headers.push_back({"Location", "/to"});
      return res;
    }
    return ServerResponse::text(200, "at " + r.method);
  });
  // 301, 302 and 303 continue as a GET; 307 and 308 repeat the POST with its body.
  struct Case {
    int status;
    const char* then;
  };
  for (const Case& c : {Case{301, "GET /to "}, Case{302, "GET /to "}, Case{303, "GET /to "},
                        Case{307, "POST /to {\"a\":1}"}, Case{308, "POST /to {\"a\":1}"}}) {
    SCOPED_TRACE(c.status);
    {
      std::lock_guard lk(mu);
      seen.clear();
    }
    HttpRequest req;
    req.method = "POST";
    req.url = loopbackBase(*srv) + "/from/" + std::to_string(c.status);
    req.headers = {{"Content-Type", "application/json"}};
    req.body = "{\"a\":1}";
    auto r = httpDo(req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "POST /from/" + std::to_string(c.status) + " {\"a\":1}");
    EXPECT_EQ(seen[1], c.then);
  }
  // A POST without a body sends an empty one (never standard input).
  HttpRequest empty;
  empty.method = "POST";
  empty.url = loopbackBase(*srv) + "/plain";
  auto r = httpDo(empty);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "at POST");
}
