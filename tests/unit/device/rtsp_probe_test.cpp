#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "device/rtsp_probe.hpp"
#include "support/process.hpp"

namespace ostrel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Long enough that only a hung probe reaches it on a busy machine.
constexpr auto kGenerous = std::chrono::milliseconds(20s);

// A camera stand-in on loopback: each connection reads one request (up to its
// empty line), records its bytes and gets the next scripted reply; past the
// script, connections are closed unanswered.
class FakeServer {
public:
  struct Reply {
    std::string bytes;
    bool hold = false;  // keep the connection open after the bytes, saying no more
  };

  explicit FakeServer(std::vector<Reply> replies, const char* address = "127.0.0.1")
      : replies_(std::move(replies)), acceptor_(io_, {asio::ip::make_address(address), 0}) {
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeServer() {
    io_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/stream1") const {
    return "rtsp://127.0.0.1:" + std::to_string(port()) + path;
  }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

private:
  struct Conn {
    explicit Conn(asio::io_context& io) : sock(io) {}
    tcp::socket sock;
    std::string in;
    Reply reply;
  };

  void accept() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket sock) {
      if (ec) return;
      auto conn = std::make_shared<Conn>(io_);
      conn->sock = std::move(sock);
      serve(conn);
      accept();
    });
  }

  void serve(const std::shared_ptr<Conn>& conn) {
    if (next_ >= replies_.size()) return;  // dropping conn closes the connection
    conn->reply = replies_[next_++];
    asio::async_read_until(conn->sock, asio::dynamic_buffer(conn->in), "\r\n\r\n",
                           [this, conn](const boost::system::error_code& ec, size_t) {
                             if (ec) return;
                             {
                               std::lock_guard lk(mu_);
                               requests_.push_back(conn->in);
                             }
                             asio::async_write(conn->sock, asio::buffer(conn->reply.bytes),
                                               [this, conn](const boost::system::error_code&, size_t) {
                                                 if (conn->reply.hold) held_.push_back(conn);
                                               });
                           });
  }

  std::vector<Reply> replies_;
  size_t next_ = 0;  // server thread only
  int port_ = 0;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<Conn>> held_;  // server thread only
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

std::string request(const std::string& uri, const std::string& authorization = "") {
  std::string r = "OPTIONS " + uri + " RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: ostrel-player\r\n";
  if (!authorization.empty()) r += "Authorization: " + authorization + "\r\n";
  return r + "\r\n";
}

FakeServer::Reply answer(const std::string& statusLine) {
  return {statusLine + "\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE\r\n\r\n"};
}

TEST(RtspProbe, SendsOneBareOptionsRequest) {
  FakeServer server({answer("RTSP/1.0 200 OK")});
  auto r = probeRtsp("  " + server.url("/Streaming/Channels/101?transport=tcp") + "\n", kGenerous);
  EXPECT_TRUE(r.Ok);
  EXPECT_FALSE(r.AuthRequired);
  EXPECT_EQ(r.Detail, "RTSP/1.0 200 OK");
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "OPTIONS " + server.url("/Streaming/Channels/101?transport=tcp") +
                        " RTSP/1.0\r\n"
                        "CSeq: 1\r\n"
                        "User-Agent: ostrel-player\r\n"
                        "\r\n");
}

TEST(RtspProbe, StatusOfTheOnlyAnswerDecides) {
  struct Case {
    std::string reply;  // the status line as sent
    bool ok, authRequired;
    std::string detail;
  };
  const Case cases[] = {
      {"RTSP/1.0 200 OK", true, false, "RTSP/1.0 200 OK"},
      {"RTSP/1.0 204 No Content", true, false, "RTSP/1.0 204 No Content"},
      {"RTSP/2.0 299 Odd But Fine", true, false, "RTSP/2.0 299 Odd But Fine"},
      {"rtsp/1.0 200 OK", true, false, "rtsp/1.0 200 OK"},  // the version is compared in upper case
      {"RTSP/1.0 200", true, false, "RTSP/1.0 200"},        // no reason phrase
      {"RTSP/1.0 200OK", true, false, "RTSP/1.0 200OK"},    // the leading number counts
      {"  RTSP/1.0 200 OK \r", true, false, "RTSP/1.0 200 OK"},
      {"RTSP/1.0 401 Unauthorized", false, true, "RTSP/1.0 401 Unauthorized"},  // no credentials: one request
      {"RTSP/1.0 403 Forbidden", false, true, "RTSP/1.0 403 Forbidden"},
      {"RTSP/1.0 301 Moved", false, false, "RTSP/1.0 301 Moved"},
      {"RTSP/1.0 404 Stream Not Found", false, false, "RTSP/1.0 404 Stream Not Found"},
      {"RTSP/1.0 454 Session Not Found", false, false, "RTSP/1.0 454 Session Not Found"},
      {"RTSP/1.0 199 Low", false, false, "RTSP/1.0 199 Low"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeServer server({{c.reply + "\n"}});
    auto r = probeRtsp(server.url(), kGenerous);
    EXPECT_EQ(r.Ok, c.ok);
    EXPECT_EQ(r.AuthRequired, c.authRequired);
    EXPECT_EQ(r.Detail, c.detail);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(RtspProbe, CredentialsAreSentOnlyAfterAChallenge) {
  struct Case {
    std::string first, second;
    bool ok, authRequired;
  };
  const Case cases[] = {
      {"RTSP/1.0 401 Unauthorized", "RTSP/1.0 200 OK", true, false},
      {"RTSP/1.0 401 Unauthorized", "RTSP/1.0 401 Unauthorized", false, true},
      {"RTSP/1.0 403 Forbidden", "RTSP/1.0 200 OK", true, false},
      {"RTSP/1.0 401 Unauthorized", "RTSP/1.0 403 Forbidden", false, true},
      {"RTSP/1.0 401 Unauthorized", "RTSP/1.0 500 Internal Server Error", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.second);
    FakeServer server({answer(c.first), answer(c.second)});
    const std::string plain = server.url("/live?ch=1");
    const std::string withUser = "rtsp://admin:s%40cret@127.0.0.1:" + std::to_string(server.port()) + "/live?ch=1";
    auto r = probeRtsp(withUser, kGenerous);
    EXPECT_EQ(r.Ok, c.ok);
    EXPECT_EQ(r.AuthRequired, c.authRequired);
    EXPECT_EQ(r.Detail, c.second);
    auto got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], request(plain));
    EXPECT_EQ(got[1], request(plain, "Basic YWRtaW46c0BjcmV0"));  // "admin:s@cret", decoded first
  }
}

TEST(RtspProbe, EmptyPasswordStillSendsTheColon) {
  FakeServer server({answer("RTSP/1.0 401 Unauthorized"), answer("RTSP/1.0 200 OK")});
  auto r = probeRtsp("rtsp://viewer@127.0.0.1:" + std::to_string(server.port()) + "/", kGenerous);
  EXPECT_TRUE(r.Ok);
  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], request(server.url("/"), "Basic dmlld2VyOg=="));  // "viewer:"
}

TEST(RtspProbe, PasswordWithoutUserNameIsNotTried) {
  FakeServer server({answer("RTSP/1.0 401 Unauthorized"), answer("RTSP/1.0 200 OK")});
  auto r = probeRtsp("rtsp://:secret@127.0.0.1:" + std::to_string(server.port()) + "/", kGenerous);
  EXPECT_TRUE(r.AuthRequired);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(RtspProbe, FailedSecondRequestClearsTheChallenge) {
  // The retry is read, then its connection closed unanswered.
  FakeServer server({answer("RTSP/1.0 401 Unauthorized"), {""}});
  auto r = probeRtsp("rtsp://admin:secret@127.0.0.1:" + std::to_string(server.port()) + "/", kGenerous);
  EXPECT_FALSE(r.Ok);
  EXPECT_FALSE(r.AuthRequired);
  EXPECT_EQ(r.Detail, "no response: connection closed before a line feed");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(RtspProbe, AnswersThatAreNotRtsp) {
  const std::string line80 = "RTSP/1.0 abc " + std::string(80 - 13, 'x');
  const std::string long100 = "SIP/2.0 200 OK " + std::string(85, 'y');
  struct Case {
    std::string reply;
    std::string detail;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", R"(not an RTSP endpoint: "HTTP/1.1 200 OK")"},
      {"SSH-2.0-OpenSSH_9.2\r\n", R"(not an RTSP endpoint: "SSH-2.0-OpenSSH_9.2")"},
      {"RTSP/1.0\r\n", R"(not an RTSP endpoint: "RTSP/1.0")"},  // one field
      {"\r\n", R"(not an RTSP endpoint: "")"},
      {long100 + "\r\n", "not an RTSP endpoint: \"" + long100.substr(0, 80) + "...\""},
      {"RTSP/1.0 abc OK\r\n", R"(malformed RTSP status line: "RTSP/1.0 abc OK")"},
      {"RTSP/1.0  200 OK\r\n", R"(malformed RTSP status line: "RTSP/1.0  200 OK")"},  // empty second field
      {"RTSP/1.0 -1 Negative\r\n", R"(malformed RTSP status line: "RTSP/1.0 -1 Negative")"},
      {"RTSP/1.0 99999999999999999999 Big\r\n",
       R"(malformed RTSP status line: "RTSP/1.0 99999999999999999999 Big")"},
      {line80 + "\r\n", "malformed RTSP status line: \"" + line80 + "\""},  // exactly 80 bytes: not cut
      {line80 + "z\r\n", "malformed RTSP status line: \"" + line80 + "...\""},
      {"RTSP/1.0 200 OK", "no response: connection closed before a line feed"},
      {"", "no response: connection closed before a line feed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeServer server({{c.reply}});
    auto r = probeRtsp(server.url(), kGenerous);
    EXPECT_FALSE(r.Ok);
    EXPECT_FALSE(r.AuthRequired);
    EXPECT_EQ(r.Detail, c.detail);
  }
}

TEST(RtspProbe, LongStatusLineIsReadWholeUpToTheCap) {
  const std::string reason(10000, 'r');  // well past one read
  {
    FakeServer server({answer("RTSP/1.0 200 " + reason)});
    auto r = probeRtsp(server.url(), kGenerous);
    EXPECT_TRUE(r.Ok);
    EXPECT_EQ(r.Detail, "RTSP/1.0 200 " + reason);
  }
  {
    // A line without end from a hostile server stops at the cap.
    FakeServer server({{"RTSP/1.0 200 " + std::string(70000, 'r'), true}});
    auto r = probeRtsp(server.url(), kGenerous);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Detail, "no response: first line longer than 65536 bytes");
  }
}

TEST(RtspProbe, SilentServerRunsIntoTheTimeout) {
  FakeServer server({{"", true}});
  auto r = probeRtsp(server.url(), 300ms);
  EXPECT_FALSE(r.Ok);
  EXPECT_FALSE(r.AuthRequired);
  EXPECT_EQ(r.Detail, "no response: timed out after 300ms");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(RtspProbe, ClosedPortFailsToConnect) {
  const int port = testing::freePort();
  auto r = probeRtsp("rtsp://127.0.0.1:" + std::to_string(port) + "/x", kGenerous);
  EXPECT_FALSE(r.Ok);
  EXPECT_FALSE(r.AuthRequired);
  EXPECT_TRUE(r.Detail.starts_with("connect failed: 127.0.0.1:" + std::to_string(port) + ": ")) << r.Detail;
}

TEST(RtspProbe, HostNamesAreResolved) {
  FakeServer server({answer("RTSP/1.0 200 OK")});
  const std::string url = "rtsp://localhost:" + std::to_string(server.port()) + "/cam";
  auto r = probeRtsp(url, kGenerous);
  EXPECT_TRUE(r.Ok) << r.Detail;
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], request(url));

  // Whether the name is refused at once or the lookup runs out of time.
  auto missing = probeRtsp("rtsp://no-such-host.invalid/cam", 3s);
  EXPECT_TRUE(missing.Detail.starts_with("connect failed: lookup no-such-host.invalid: ")) << missing.Detail;
}

TEST(RtspProbe, Ipv6LiteralInBrackets) {
  std::unique_ptr<FakeServer> server;
  try {
    server = std::make_unique<FakeServer>(std::vector<FakeServer::Reply>{answer("RTSP/1.0 200 OK")}, "::1");
  } catch (const boost::system::system_error&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  const std::string url = "rtsp://[::1]:" + std::to_string(server->port()) + "/v6";
  auto r = probeRtsp(url, kGenerous);
  EXPECT_TRUE(r.Ok) << r.Detail;
  auto got = server->requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], request(url));
}

TEST(RtspProbe, OnlyRtspSchemeIsProbed) {
  FakeServer server({answer("RTSP/1.0 200 OK")});
  auto upper = probeRtsp("RTSP://127.0.0.1:" + std::to_string(server.port()) + "/x", kGenerous);
  EXPECT_TRUE(upper.Ok) << upper.Detail;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], request(server.url("/x")));

  struct Case {
    std::string url, detail;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(server.port()) + "/x", R"(unsupported scheme "http" (expected rtsp))"},
      {"https://cam.example/", R"(unsupported scheme "https" (expected rtsp))"},
      {"rtsps://cam.example/", R"(unsupported scheme "rtsps" (expected rtsp))"},
      {"rtmp://user:pw@cam.example/", R"(unsupported scheme "rtmp" (expected rtsp))"},
  };
  for (const auto& c : cases) {
    auto r = probeRtsp(c.url, kGenerous);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Detail, c.detail) << c.url;
  }
  EXPECT_EQ(server.requests().size(), 1u);  // nothing more reached the server
}

TEST(RtspProbe, InvalidUrls) {
  const std::string cases[] = {
      "",
      "   ",
      "cam.example/stream",
      "/stream1",
      "rtsp:cam.example/stream",   // no host
      "rtsp:/cam.example/stream",  // no host
      "rtsp://",
      "rtsp:///stream",
      "rtsp://:554/stream",
      "rtsp://user:pw@/stream",
      "://cam.example/",
      "1rtsp://cam.example/",
      "rtsp://cam.example:55a/",
      "rtsp://[::1/stream",
      "rtsp://[::1]x/stream",
      "rtsp://[]:554/",
      "rtsp://fe80::1/stream",  // IPv6 needs brackets
      "rtsp://cam example/",
      "rtsp://cam%2Fexample/",
      "rtsp://us er:pw@cam.example/",
      "rtsp://user:p%zz@cam.example/",
      "rtsp://cam.example/%zz",
      "rtsp://cam.example/x#%g0",
      "rtsp://cam.example/a\x01" "b",
      "rtsp://cam.example/a\x7f",
  };
  for (const auto& url : cases) {
    auto r = probeRtsp(url, kGenerous);
    EXPECT_FALSE(r.Ok);
    EXPECT_FALSE(r.AuthRequired);
    EXPECT_EQ(r.Detail, "invalid stream URL") << quote(url);
  }
}

TEST(RtspUrl, AddressRequestUriAndCredentials) {
  struct Case {
    std::string url, address, requestUri, user, password;
  };
  const Case cases[] = {
      {"rtsp://10.0.0.5/stream1", "10.0.0.5:554", "rtsp://10.0.0.5/stream1", "", ""},
      {"rtsp://10.0.0.5:8554/stream1", "10.0.0.5:8554", "rtsp://10.0.0.5:8554/stream1", "", ""},
      {"rtsp://cam.local", "cam.local:554", "rtsp://cam.local", "", ""},
      {"rtsp://cam.local:/x", "cam.local:554", "rtsp://cam.local:/x", "", ""},  // empty port: the default
      {"RTSP://Cam.Local/A", "Cam.Local:554", "rtsp://Cam.Local/A", "", ""},
      {"rtsp://[fe80::1]/s", "[fe80::1]:554", "rtsp://[fe80::1]/s", "", ""},
      {"rtsp://[2001:db8::7]:8554/s", "[2001:db8::7]:8554", "rtsp://[2001:db8::7]:8554/s", "", ""},
      {"rtsp://[fe80::1%25eth0]:554/s", "[fe80::1%eth0]:554", "rtsp://[fe80::1%25eth0]:554/s", "", ""},
      {"rtsp://admin:pa%3Ass@10.0.0.5:554/Streaming/Channels/101?transportmode=unicast#frag",
       "10.0.0.5:554", "rtsp://10.0.0.5:554/Streaming/Channels/101?transportmode=unicast#frag", "admin", "pa:ss"},
      {"rtsp://viewer@cam/x", "cam:554", "rtsp://cam/x", "viewer", ""},
      {"rtsp://a@b:c:d@cam/x", "cam:554", "rtsp://cam/x", "a@b", "c:d"},  // the last "@" ends the user information
      {"rtsp://us%20er:p+w@cam/", "cam:554", "rtsp://cam/", "us er", "p+w"},
      {"rtsp://cam/x?", "cam:554", "rtsp://cam/x?", "", ""},
      {"rtsp://cam/x#", "cam:554", "rtsp://cam/x", "", ""},
      {"rtsp://cam/a b?c d", "cam:554", "rtsp://cam/a%20b?c%20d", "", ""},  // a space would end the URI
      {"rtsp://cam/a%2Fb", "cam:554", "rtsp://cam/a%2Fb", "", ""},       // escapes stay as written
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parseRtspUrl(c.url);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(rtspDialAddress(*u), c.address);
    EXPECT_EQ(u->requestUri, c.requestUri);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->password, c.password);
  }
}

TEST(RtspOptions, BadAddressIsAConnectFailure) {
  struct Case {
    std::string address, error;
  };
  const Case cases[] = {
      {"10.0.0.5", "connect failed: address 10.0.0.5: missing port in address"},
      {"fe80::1:554", "connect failed: address fe80::1:554: too many colons in address"},
      {"10.0.0.5:99999", "connect failed: address 10.0.0.5:99999: invalid port"},
      {":554", "connect failed: address :554: missing host in address"},
  };
  for (const auto& c : cases) {
    auto r = rtspOptions(c.address, "rtsp://x/", "", kGenerous);
    ASSERT_FALSE(r.has_value()) << c.address;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace ostrel
