#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <mutex>
#include <optional>

#include "render/beacon.hpp"
#include "support/gate.hpp"
#include "support/process.hpp"

namespace ostrel {
namespace {

constexpr const char* kKey = "device-0123456789abcdef";

struct Recorder {
  std::mutex mu;
  std::vector<std::pair<std::string, int>> reports;
  std::vector<std::string> signs;
  std::atomic<int> exits{0}, resumes{0};

  BeaconActions actions() {
    return BeaconActions{
        [this](const std::string& id, int s) {
          std::lock_guard lk(mu);
          reports.emplace_back(id, s);
        },
        [this] { ++exits; },
        [this] { ++resumes; },
        [this](const std::string& item) {
          std::lock_guard lk(mu);
          signs.push_back(item);
        },
    };
  }
  std::vector<std::pair<std::string, int>> taken() {
    std::lock_guard lk(mu);
    return reports;
  }
  std::vector<std::string> alive() {
    std::lock_guard lk(mu);
    return signs;
  }
};

ServerRequest request(std::string method, std::string target, std::string peer = "127.0.0.1") {
  ServerRequest r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.remoteAddress = std::move(peer);
  return r;
}

TEST(BeaconRoutes, PeerThenMethodThenKey) {
  Recorder rec;
  PlaybackBeacon b(kKey, rec.actions());
  const std::string good = std::string("key=") + kKey;
  struct Case {
    const char* method;
    std::string target;
    const char* peer;
    int want;
  };
  const Case cases[] = {
      {"GET", "/played?id=a&seconds=5&" + good, "192.168.1.20", 403},  // right key, wrong peer
      {"POST", "/played?id=a&seconds=5&" + good, "10.0.0.1", 403},    // peer is checked before the method
      {"GET", "/played?id=a&seconds=5&" + good, "::ffff:127.0.0.1", 403},
      {"POST", "/played?id=a&seconds=5&" + good, "127.0.0.1", 405},   // right key, wrong method
      {"POST", "/played?id=a&seconds=5&key=wrong", "127.0.0.1", 405},  // method before key
      {"GET", "/played?id=a&seconds=5&key=wrong", "127.0.0.1", 403},
      {"GET", "/played?id=a&seconds=5", "127.0.0.1", 403},
      {"GET", "/played?id=a&seconds=5&key=", "127.0.0.1", 403},
      {"GET", std::string("/played?id=a&seconds=5&key=") + kKey + "0", "127.0.0.1", 403},
      {"GET", "/played?id=a&seconds=5&key=device-0123456789abcde", "127.0.0.1", 403},
      {"GET", "/played?id=a&seconds=5&key=wrong&" + good, "127.0.0.1", 403},  // the first value counts
      {"GET", "/played?id=a&seconds=5&" + good, "127.0.0.1", 204},
      {"GET", "/played?id=a&seconds=5&" + good, "::1", 204},
      {"GET", "/exit?key=wrong", "127.0.0.1", 403},
      {"GET", "/exit?" + good, "10.1.1.1", 403},
      {"GET", "/resume", "127.0.0.1", 403},
      {"POST", "/resume?" + good, "10.1.1.1", 403},
      {"GET", "/nope?" + good, "127.0.0.1", 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b.handle(request(c.method, c.target, c.peer)).status, c.want) << c.method << " " << c.target << " from "
                                                                              << c.peer;
  }
  b.drainActions();
  // Only the two accepted /played calls reported; no chord got through.
  EXPECT_EQ(rec.taken().size(), 2u);
  EXPECT_EQ(rec.exits, 0);
  EXPECT_EQ(rec.resumes, 0);
}

TEST(BeaconRoutes, SignsOfLifeTakeTheSameChecksAndCarryTheItem) {
  Recorder rec;
  PlaybackBeacon b(kKey, rec.actions());
  const std::string key = std::string("key=") + kKey;
  struct Case {
    const char* method;
    std::string target;
    const char* peer;
    int want;
  } cases[] = {
      {"GET", "/alive?item=L1&" + key, "10.0.0.7", 403},
      {"POST", "/alive?item=L1&" + key, "127.0.0.1", 405},
      {"POST", "/alive?item=L1&key=wrong", "127.0.0.1", 405},
      {"GET", "/alive?item=L1&key=wrong", "127.0.0.1", 403},
      {"GET", "/alive?item=L1", "::1", 403},
      {"GET", "/alive?item=%20L1%20&" + key, "127.0.0.1", 204},
      {"GET", "/alive?" + key, "::1", 204},                                      // idle: no item
      {"GET", "/alive?item=" + std::string(129, 'x') + "&" + key, "127.0.0.1", 204},  // too long: no item
  };
  for (const auto& c : cases)
    EXPECT_EQ(b.handle(request(c.method, c.target, c.peer)).status, c.want) << c.method << " " << c.target;
  EXPECT_EQ(rec.alive(), (std::vector<std::string>{"L1", "", ""}));
  EXPECT_TRUE(rec.taken().empty());
}

TEST(BeaconRoutes, ExitAndResumeAcceptAnyMethodWithTheKey) {
  Recorder rec;
  PlaybackBeacon b(kKey, rec.actions());
  EXPECT_EQ(b.handle(request("GET", std::string("/exit?key=") + kKey)).status, 204);
  EXPECT_EQ(b.handle(request("POST", std::string("/resume?key=") + kKey, "::1")).status, 204);
  b.drainActions();
  EXPECT_EQ(rec.exits, 1);
  EXPECT_EQ(rec.resumes, 1);
  auto res = b.handle(request("GET", std::string("/exit?key=") + kKey));
  EXPECT_TRUE(res.body.empty());
  EXPECT_TRUE(res.headers.empty());  // no CORS or other headers
}

TEST(BeaconRoutes, AnEmptyKeyNeverMatches) {
  Recorder rec;
  PlaybackBeacon b("", rec.actions());
  EXPECT_EQ(b.handle(request("GET", "/played?id=a&seconds=5&key=")).status, 403);
  EXPECT_EQ(b.handle(request("GET", "/exit?key=")).status, 403);
  EXPECT_TRUE(rec.taken().empty());
}

TEST(BeaconPlayed, ReportRules) {
  struct Case {
    std::string query;
    std::optional<std::pair<std::string, int>> want;
  };
  const std::string id128(128, 'a'), id129(129, 'a');
  const Case cases[] = {
      {"id=layout-1&seconds=15", std::pair<std::string, int>{"layout-1", 15}},
      {"id=layout-1&seconds=0", std::pair<std::string, int>{"layout-1", 1}},
      {"id=layout-1&seconds=-7", std::pair<std::string, int>{"layout-1", 1}},
      {"id=layout-1&seconds=999999", std::pair<std::string, int>{"layout-1", 86400}},
      {"id=layout-1&seconds=%2B30", std::pair<std::string, int>{"layout-1", 30}},
      {"id=%20%20spaced%20&seconds=5", std::pair<std::string, int>{"spaced", 5}},
      {"id=a+b&seconds=5", std::pair<std::string, int>{"a b", 5}},
      {"id=" + id128 + "&seconds=5", std::pair<std::string, int>{id128, 5}},
      {"id=" + id129 + "&seconds=5", std::nullopt},
      {"id=layout-1&seconds=abc", std::nullopt},
      {"id=layout-1&seconds=1.5", std::nullopt},
      {"id=layout-1&seconds=", std::nullopt},
      {"id=layout-1&seconds=99999999999999999999999", std::nullopt},
      {"id=layout-1", std::nullopt},
      {"id=&seconds=5", std::nullopt},
      {"id=%20&seconds=5", std::nullopt},
      {"seconds=5", std::nullopt},
      {"id=test-content&seconds=5", std::nullopt},
  };
  for (const auto& c : cases) {
    Recorder rec;
    PlaybackBeacon b(kKey, rec.actions());
    auto res = b.handle(request("GET", "/played?" + c.query + "&key=" + kKey));
    EXPECT_EQ(res.status, 204) << c.query;
    b.drainActions();
    auto got = rec.taken();
    if (c.want) {
      ASSERT_EQ(got.size(), 1u) << c.query;
      EXPECT_EQ(got[0], *c.want) << c.query;
    } else {
      EXPECT_TRUE(got.empty()) << c.query;
    }
  }
}

// --- over real sockets ---

namespace asio = boost::asio;

// A connection to host:port; false when it could not be made.
bool connectTo(asio::ip::tcp::socket& sock, const std::string& host, int port) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) return false;
  sock.connect({addr, static_cast<unsigned short>(port)}, ec);
  return !ec;
}

// Sends one request and returns the status code of the answer (0 on failure).
int httpStatus(const std::string& host, int port, const std::string& method, const std::string& target) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  if (!connectTo(sock, host, port)) return 0;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  boost::system::error_code ec;
  asio::write(sock, asio::buffer(req), ec);
  if (ec) return 0;
  std::string out;
  asio::read(sock, asio::dynamic_buffer(out), ec);  // to the end of input
  if (out.size() < 12 || out.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  return std::stoi(out.substr(9, 3));
}

TEST(BeaconServer, ServesTheRoutesOnLoopback) {
  Recorder rec;
  auto b = PlaybackBeacon::start(kKey, rec.actions());
  ASSERT_NE(b, nullptr);
  ASSERT_GT(b->port(), 0);
  const std::string key = std::string("key=") + kKey;
  EXPECT_EQ(httpStatus("127.0.0.1", b->port(), "GET", "/played?id=L1&seconds=12&" + key), 204);
  EXPECT_EQ(httpStatus("127.0.0.1", b->port(), "POST", "/played?id=L1&seconds=12&" + key), 405);
  EXPECT_EQ(httpStatus("127.0.0.1", b->port(), "GET", "/played?id=L1&seconds=12&key=device-ffffffffffffffff"), 403);
  EXPECT_EQ(httpStatus("127.0.0.1", b->port(), "GET", "/exit?" + key), 204);
  EXPECT_EQ(httpStatus("127.0.0.1", b->port(), "GET", "/resume?" + key), 204);
  EXPECT_EQ(httpStatus("127.0.0.1", b->port(), "GET", "/other"), 404);
  b->drainActions();
  EXPECT_EQ(rec.taken(), (std::vector<std::pair<std::string, int>>{{"L1", 12}}));
  EXPECT_EQ(rec.exits, 1);
  EXPECT_EQ(rec.resumes, 1);
}

TEST(BeaconServer, ExitAnswersBeforeTheActionEnds) {
  testing::Gate release;
  std::atomic<bool> ran{false};
  BeaconActions actions{nullptr,
                        [&] {
                          release.wait();  // the kiosk taking its time to pause
                          ran = true;
                        },
                        nullptr};
  auto b = PlaybackBeacon::start(kKey, actions);
  ASSERT_NE(b, nullptr);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(httpStatus("127.0.0.1", b->port(), "GET", std::string("/exit?key=") + kKey), 204);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_FALSE(ran);
  release.open();
  b->drainActions();
  EXPECT_TRUE(ran);
}

// One thread serves the beacon: a report stuck on an unreachable service
// must hold up neither the signs of life nor the chords, and a flood of
// reports waits only up to its limit.
TEST(BeaconServer, AStalledReportHoldsUpNothingElse) {
  testing::Gate release;
  Recorder rec;
  std::atomic<int> reported{0};
  std::atomic<bool> entered{false};
  BeaconActions actions = rec.actions();
  actions.report = [&](const std::string&, int) {
    entered = true;
    release.wait();  // the service not answering
    ++reported;
  };
  auto b = PlaybackBeacon::start(kKey, actions);
  ASSERT_NE(b, nullptr);
  const std::string key = std::string("key=") + kKey;
  EXPECT_EQ(httpStatus("127.0.0.1", b->port(), "GET", "/played?id=L1&seconds=5&" + key), 204);
  EXPECT_EQ(httpStatus("127.0.0.1", b->port(), "GET", "/alive?item=L2&" + key), 204);
  EXPECT_EQ(httpStatus("127.0.0.1", b->port(), "GET", "/exit?" + key), 204);
  EXPECT_EQ(rec.alive(), std::vector<std::string>{"L2"});
  ASSERT_TRUE(testing::eventually([&] { return rec.exits == 1 && entered; }));
  // The first report is under way; the queue behind it holds a bounded number.
  for (size_t i = 0; i < kBeaconMaxWaitingReports + 10; ++i)
    EXPECT_EQ(httpStatus("127.0.0.1", b->port(), "GET", "/played?id=L1&seconds=5&" + key), 204);
  release.open();
  b->drainActions();
  EXPECT_EQ(reported, static_cast<int>(kBeaconMaxWaitingReports) + 1);
}

TEST(BeaconServer, KeyOfAnEarlierRunIsRefused) {
  Recorder rec;
  auto first = PlaybackBeacon::start("device-1111111111111111", rec.actions());
  ASSERT_NE(first, nullptr);
  first.reset();
  auto second = PlaybackBeacon::start("device-2222222222222222", rec.actions());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(httpStatus("127.0.0.1", second->port(), "GET", "/exit?key=device-1111111111111111"), 403);
  second->drainActions();
  EXPECT_EQ(rec.exits, 0);
}

TEST(BeaconServer, HalfAHeaderIsCutOffAfterTheLimit) {
  Recorder rec;
  BeaconOptions opts;
  opts.headerTimeout = std::chrono::milliseconds(300);
  auto b = PlaybackBeacon::start(kKey, rec.actions(), opts);
  ASSERT_NE(b, nullptr);
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  ASSERT_TRUE(connectTo(sock, "127.0.0.1", b->port()));
  std::string half = std::string("GET /played?id=x&seconds=5&key=") + kKey + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  asio::write(sock, asio::buffer(half));
  auto t0 = std::chrono::steady_clock::now();
  char c;
  std::optional<boost::system::error_code> readEnd;
  std::size_t got = 0;
  sock.async_read_some(asio::buffer(&c, 1), [&](boost::system::error_code ec, std::size_t n) {
    readEnd = ec;
    got = n;
  });
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(readEnd) << "connection not closed";
  EXPECT_TRUE(*readEnd) << "an answer came instead of the end";  // closed without an answer
  EXPECT_EQ(got, 0u);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_TRUE(rec.taken().empty());
}

// A request that reaches the beacon over a non-loopback address is refused
// even with the right key.
TEST(BeaconServer, OtherMachinesAreRefused) {
  const std::string lanAddr = testing::nonLoopbackIPv4();
  if (lanAddr.empty()) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  Recorder rec;
  BeaconOptions opts;
  opts.host = lanAddr;  // only so that a non-loopback peer can reach it
  auto b = PlaybackBeacon::start(kKey, rec.actions(), opts);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(httpStatus(lanAddr, b->port(), "GET", std::string("/played?id=a&seconds=5&key=") + kKey), 403);
  EXPECT_EQ(httpStatus(lanAddr, b->port(), "GET", std::string("/exit?key=") + kKey), 403);
  b->drainActions();
  EXPECT_TRUE(rec.taken().empty());
  EXPECT_EQ(rec.exits, 0);
}

TEST(BeaconServer, BindFailureGivesPortZero) {
  Recorder rec;
  BeaconOptions opts;
  opts.host = "203.0.113.7";  // not an address of this machine
  EXPECT_EQ(PlaybackBeacon::start(kKey, rec.actions(), opts), nullptr);
}

TEST(BeaconSeconds, Parsing) {
  EXPECT_EQ(parseBeaconSeconds("42"), 42);
  EXPECT_EQ(parseBeaconSeconds("-3"), -3);
  EXPECT_EQ(parseBeaconSeconds("+3"), 3);
  EXPECT_EQ(parseBeaconSeconds("++3"), std::nullopt);
  EXPECT_EQ(parseBeaconSeconds("+-3"), std::nullopt);
  EXPECT_EQ(parseBeaconSeconds(""), std::nullopt);
  EXPECT_EQ(parseBeaconSeconds(" 3"), std::nullopt);
  EXPECT_EQ(parseBeaconSeconds("3 "), std::nullopt);
  EXPECT_EQ(parseBeaconSeconds("0x10"), std::nullopt);
}

}  // namespace
}  // namespace ostrel
