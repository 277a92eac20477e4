#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "support/fake_service.hpp"
#include "support/process.hpp"
#include "support/raw_server.hpp"
#include "update/download.hpp"
#include "update_fixture.hpp"
#include "support/results.hpp"

using namespace ostrel;
using ostrel::testing::FakeService;
using ostrel::testing::RawServer;
using ostrel::testing::TempDir;
using ostrel::testing::hashOf;
namespace fs = std::filesystem;

namespace {

using ostrel::testing::errorText;


// Download options whose progress lines a test can read.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  DownloadOptions options(uint64_t maxBytes = kMaxDownloadBytes) {
    DownloadOptions o;
    o.maxBytes = maxBytes;
    o.timeout = std::chrono::seconds(60);
    o.say = [this](const std::string& l) {
      std::lock_guard lk(mu);
      lines.push_back(l);
    };
    return o;
  }
};

std::string body(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 % 251);
  return s;
}

}  // namespace

TEST(Download, FileArrivesWholeAndSaysWhatItDoes) {
  FakeService svc;
  const std::string data = body(3 << 20);
  svc.script("/builds/ostrel-player", {{200, data, "application/octet-stream"}});
  TempDir dir("dl");
  Lines out;
  auto dest = dir.path() / "ostrel-player.new";
  ASSERT_EQ(errorText(downloadTo(svc.url() + "/builds/ostrel-player?sig=secret", dest, out.options())), "");
  EXPECT_EQ(hashOf(dest), sha256Hex(data));
  ASSERT_GE(out.lines.size(), 2u);
  EXPECT_EQ(out.lines.front(), "download: ostrel-player (3.0 MB)");
  EXPECT_EQ(out.lines.back(), "download: ostrel-player complete (3.0 MB)");
  // Never the query, which may carry a credential.
  for (const auto& l : out.lines) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
  // At most one line per quarter between the first and the last.
  EXPECT_LE(out.lines.size(), 5u);
}

// Every failure names its cause and leaves no file behind.
TEST(Download, FailuresLeaveNothingBehind) {
  FakeService svc;
  svc.script("/missing", {{404, "no such build", "text/plain"}});
  RawServer short_([](RawServer::Socket& s, const std::atomic<bool>&) {
    RawServer::sendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(400, 'a'));
  });
  RawServer endless([](RawServer::Socket& s, const std::atomic<bool>& stopping) {
    if (!RawServer::sendAll(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    const std::string chunk = "4000\r\n" + std::string(0x4000, 'e') + "\r\n";
    while (!stopping && RawServer::sendAll(s, chunk)) {
    }
  });
  RawServer tooBig([](RawServer::Socket& s, const std::atomic<bool>&) {
    RawServer::sendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 900000000\r\n\r\nxx");
  });
  const int closedPort = ostrel::testing::freePort();

  struct Case {
    std::string what, url, wantPrefix;
  } cases[] = {
      {"status", svc.url() + "/missing", "download status 404 Not Found"},
      {"ends short of its length", short_.url("/b"), "truncated download: got 400 of 1000 bytes"},
      {"endless", endless.url("/b"), "download: Get "},
      {"announced too large", tooBig.url("/b"), "download: Get "},
      {"nobody listening", "http://127.0.0.1:" + std::to_string(closedPort) + "/b", "download: Get "},
      {"not http", "file:///etc/passwd", "download: not an http or https address"},
  };
  for (const auto& c : cases) {
    TempDir dir("dl");
    Lines out;
    auto r = downloadTo(c.url, dir.path() / "ostrel-player.new", out.options(1 << 20));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message().rfind(c.wantPrefix, 0), 0u) << c.what << ": " << r.error().message();
    EXPECT_TRUE(ostrel::testing::folderEntries(dir.path()).empty()) << c.what;
  }
}

TEST(Download, OversizedBodiesAreRefusedAtTheLimit) {
  RawServer endless([](RawServer::Socket& s, const std::atomic<bool>& stopping) {
    if (!RawServer::sendAll(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    const std::string chunk = "4000\r\n" + std::string(0x4000, 'e') + "\r\n";
    while (!stopping && RawServer::sendAll(s, chunk)) {
    }
  });
  TempDir dir("dl");
  Lines out;
  auto r = downloadTo(endless.url("/b"), dir.path() / "x", out.options(1 << 20));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("refused: larger than the limit of 1048576 bytes"), std::string::npos)
      << r.error().message();
}

TEST(Download, BodyWithoutALengthIsTakenWhole) {
  const std::string data = body(200000);
  RawServer closeDelimited([&](RawServer::Socket& s, const std::atomic<bool>&) {
    RawServer::sendAll(s, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + data);
  });
  TempDir dir("dl");
  Lines out;
  auto dest = dir.path() / "f";
  ASSERT_EQ(errorText(downloadTo(closeDelimited.url("/b"), dest, out.options())), "");
  EXPECT_EQ(hashOf(dest), sha256Hex(data));
  EXPECT_EQ(out.lines.front(), "download: b (size not announced)");
}

TEST(Download, RedirectsStayWithTheFirstHost) {
  FakeService home;
  home.script("/final", {{200, "payload", "application/octet-stream"}});
  RawServer sameHost([&](RawServer::Socket& s, const std::string& head, const std::atomic<bool>&) {
    if (head.starts_with("GET /start ")) {
      RawServer::sendAll(s, "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n");
    } else {
      RawServer::sendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhere");
    }
  });
  RawServer elsewhere([&](RawServer::Socket& s, const std::atomic<bool>&) {
    RawServer::sendAll(s, "HTTP/1.1 302 Found\r\nLocation: " + home.url() + "/final\r\nContent-Length: 0\r\n\r\n");
  });
  TempDir dir("dl");
  Lines out;
  ASSERT_EQ(errorText(downloadTo(sameHost.url("/start"), dir.path() / "a", out.options())), "");
  EXPECT_EQ(hashOf(dir.path() / "a"), sha256Hex("here"));

  auto r = downloadTo(elsewhere.url("/start"), dir.path() / "b", out.options());
  EXPECT_EQ(errorText(r), "download: redirect to another host refused (http://127.0.0.1:" +
                              std::to_string(home.server->port()) + ")");
  EXPECT_TRUE(home.seen("/final").empty());
  EXPECT_FALSE(fs::exists(dir.path() / "b"));
}

TEST(Download, StringIsCutAt4096Bytes) {
  FakeService svc;
  svc.script("/sum", {{200, std::string(5000, 'f'), "text/plain"}});
  svc.script("/gone", {{410, "", "text/plain"}});
  auto s = downloadString(svc.url() + "/sum");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, std::string(4096, 'f'));
  auto g = downloadString(svc.url() + "/gone");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "download status 410 Gone");
}

TEST(Download, Sha256OfBytesAndFiles) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  TempDir dir("sha");
  const std::string data = body(300000);
  ASSERT_TRUE(writeFileAtomic(dir.path() / "f", data));
  EXPECT_EQ(fileSha256(dir.path() / "f").value_or(""), sha256Hex(data));
  EXPECT_FALSE(fileSha256(dir.path() / "missing"));
}

TEST(DownloadVerifiedBinary, FetchesChecksSwapsAndSkipsWhatIsThere) {
  const std::string tool = body(100000);
  const std::string sum = sha256Hex(tool);
  FakeService cdn;
  cdn.script("/ffmpeg", {{200, tool, "application/octet-stream"}});
  // Upper case, followed by the file's name, as checksum files often are.
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  cdn.script("/ffmpeg.sha256", {{200, upper + "  ffmpeg\n", "text/plain"}});
  TempDir dir("dvb");
  auto dest = dir.path() / "bin" / "ffmpeg";
  std::vector<std::string> steps;
  DownloadOptions quiet;
  quiet.say = nullptr;

  ::testing::internal::CaptureStdout();
  auto r = downloadVerifiedBinary(cdn.url() + "/ffmpeg", dest, "fetching ffmpeg ...",
                                  {[&] { steps.push_back("stop a"); }, [&] { steps.push_back("stop b"); }}, quiet);
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(errorText(r), "");
  EXPECT_EQ(printed, "fetching ffmpeg ...\n");
  EXPECT_EQ(hashOf(dest), sha256Hex(tool));
  EXPECT_EQ(steps, (std::vector<std::string>{"stop a", "stop b"}));
  EXPECT_FALSE(fs::exists(dest.string() + ".tmp"));

  // Already in place: the checksum alone is fetched, nothing printed.
  cdn.clear();
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(errorText(downloadVerifiedBinary(cdn.url() + "/ffmpeg", dest, "fetching ffmpeg ...", {}, quiet)), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(cdn.requests.size(), 1u);

  // A verified temporary file of an interrupted run is swapped in as it is.
  ASSERT_TRUE(writeFileAtomic(dest, "old tool"));
  ASSERT_TRUE(writeFileAtomic(dest.string() + ".tmp", tool));
  cdn.clear();
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(errorText(downloadVerifiedBinary(cdn.url() + "/ffmpeg", dest, "", {}, quiet)), "");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(hashOf(dest), sha256Hex(tool));
  EXPECT_TRUE(cdn.seen("/ffmpeg").empty());
}

TEST(DownloadVerifiedBinary, RefusesWhatDoesNotMatch) {
  FakeService cdn;
  cdn.script("/tool", {{200, "tampered bytes", "application/octet-stream"}});
  cdn.script("/tool.sha256", {{200, sha256Hex("genuine bytes") + "\n", "text/plain"}});
  cdn.script("/blank", {{200, "x", "application/octet-stream"}});
  cdn.script("/blank.sha256", {{200, " \n\t ", "text/plain"}});
  cdn.script("/nosum.sha256", {{404, "", "text/plain"}});
  TempDir dir("dvb");
  DownloadOptions quiet;
  quiet.say = nullptr;
  auto dest = dir.path() / "tool";

  ::testing::internal::CaptureStdout();
  auto bad = downloadVerifiedBinary(cdn.url() + "/tool", dest, "", {}, quiet);
  auto blank = downloadVerifiedBinary(cdn.url() + "/blank", dest, "", {}, quiet);
  auto nosum = downloadVerifiedBinary(cdn.url() + "/nosum", dest, "", {}, quiet);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(errorText(bad), "checksum mismatch: got " + sha256Hex("tampered bytes") + " want " +
                                sha256Hex("genuine bytes"));
  EXPECT_EQ(errorText(blank), "empty checksum response from " + cdn.url() + "/blank.sha256");
  EXPECT_EQ(errorText(nosum), "fetch checksum: download status 404 Not Found");
  EXPECT_TRUE(ostrel::testing::folderEntries(dir.path()).empty());
}

// A file that cannot be swapped in (here a folder stands in its way) is
// tried six times, half a second apart on the download's clock; the end of
// the download's context ends the retries at once.
TEST(DownloadVerifiedBinary, SwapRetriesWaitOnTheClockAndEndWithTheContext) {
  const std::string tool = body(1000);
  struct Case {
    const char* what;
    int waits;         // between the attempts
    int cancelInWait;  // -1: never cancelled
    bool wantCancellation;
  };
  const Case cases[] = {
      {"every attempt fails", 5, -1, false},
      {"cancelled during the third wait", 3, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeService cdn;
    cdn.script("/tool", {{200, tool, "application/octet-stream"}});
    cdn.script("/tool.sha256", {{200, sha256Hex(tool) + "\n", "text/plain"}});
    TempDir dir("dvb");
    const auto dest = dir.path() / "tool";
    fs::create_directories(dest / "in-the-way");
    ManualClock clock;
    Context ctx = Context::background(clock);
    DownloadOptions o;
    o.say = nullptr;
    o.ctx = &ctx;
    auto swap =
        std::async(std::launch::async, [&] { return downloadVerifiedBinary(cdn.url() + "/tool", dest, "", {}, o); });
    // A failed assertion must not leave the download waiting on a clock
    // that nobody moves.
    struct CancelOnExit {
      Context ctx;
      ~CancelOnExit() { ctx.cancel(); }
    } cancelOnExit{ctx};
    for (int i = 0; i < c.waits; ++i) {
      ASSERT_EQ(clock.awaitPendingWait(), std::optional<Duration>(std::chrono::milliseconds(500)));
      if (i == c.cancelInWait) ctx.cancel();
      else clock.advance(std::chrono::milliseconds(500));
    }
    // No further wait: the download has returned.
    ASSERT_EQ(swap.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = swap.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("swap into " + dest.string() + " failed (still locked?): "))
        << r.error().message();
    EXPECT_EQ(isCancellation(r.error()), c.wantCancellation);
  }
}

// Builds and tools come straight from their server even where the
// environment names a proxy for everything else: the "proxy" here is a
// loopback server that serves anything asked of it.
TEST(Download, BuildsAndToolsNeverGoThroughAProxy) {
  std::mutex mu;
  std::vector<std::string> proxied;
  auto proxy = HttpServer::listen("127.0.0.1", 0, [&](const ServerRequest& r) {
    std::lock_guard lk(mu);
    proxied.push_back(r.header("host"));
    return ServerResponse::text(200, "bytes from the proxy");
  });
  ASSERT_TRUE(proxy);
  ostrel::testing::setEnv("http_proxy", "http://127.0.0.1:" + std::to_string((*proxy)->port()));
  struct Restore {
    ~Restore() { ostrel::testing::unsetEnv("http_proxy"); }
  } restore;
  TempDir dir("download-proxy");
  Lines lines;
  DownloadOptions o = lines.options();
  o.timeout = std::chrono::seconds(30);
  // No such host, asked directly: both fail, and nothing is left behind.
  EXPECT_FALSE(downloadTo("http://updates.example/ostrel-player", dir.path() / "b", o));
  EXPECT_FALSE(fs::exists(dir.path() / "b"));
  EXPECT_FALSE(downloadString("http://updates.example/ffmpeg.exe.sha256", o));
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(proxied.empty()) << proxied.front();
  }
  // The environment's proxy is in force for other requests.
  HttpRequest other;
  other.url = "http://feeds.example/rss";
  auto r = httpDo(other);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "bytes from the proxy");
  std::lock_guard lk(mu);
  EXPECT_EQ(proxied, std::vector<std::string>{"feeds.example"});
}
