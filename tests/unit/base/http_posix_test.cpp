// The server under descriptor exhaustion, which only POSIX lets a test
// bring about (a per-process descriptor limit).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>
#include <vector>

#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "base/storage_notice.hpp"
#include "support/loopback_server.hpp"

using namespace ostrel;
using ostrel::testing::serveOnLoopback;
using namespace std::chrono_literals;

namespace {
}  // namespace

TEST(Http, AcceptFailuresBackOffAndServingResumes) {
#ifdef __SANITIZE_ADDRESS__
  // The undefined-behaviour checks of this build open a pipe to probe memory;
  // with every descriptor taken they report false faults inside Asio.
  GTEST_SKIP() << "needs every file descriptor taken, which this build's checks cannot run without";
#endif
  auto srv = serveOnLoopback([](const ServerRequest&) { return ServerResponse::text(200, "served"); });
  ASSERT_TRUE(srv);
  // The client's socket is made first; then every free descriptor is taken,
  // so the server's accept fails with "too many open files" for as long as
  // the connection waits in the backlog.
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  // A small descriptor limit for this process, so that taking them all is quick.
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit low = was;
  low.rlim_cur = std::min<rlim_t>(was.rlim_cur, static_cast<rlim_t>(client) + 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = ::dup(client)) >= 0;) held.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(srv->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Failing accepts are paced: the process stays nearly idle, where retrying
  // at once would keep a serving thread busy the whole time.
  timespec c0{}, c1{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  std::this_thread::sleep_for(600ms);
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  for (int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &was);
  const double busy = (c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) / 1e9;
  EXPECT_LT(busy, 0.3) << "seconds of CPU while accepts failed";

  // With descriptors free again, the waiting connection is served.
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(client, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  timeval tv{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(client, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(client);
  EXPECT_NE(got.find("200"), std::string::npos) << got;
  EXPECT_NE(got.find("served"), std::string::npos) << got;
}

// A download that the disk cannot hold fails with the system's reason and
// its kind, so that the player can tell a full disk from a broken transfer.
TEST(HttpPosix, ADownloadOntoAFullDiskSaysSo) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full on this system";
  auto srv = serveOnLoopback([](const ServerRequest&) { return ServerResponse::text(200, std::string(300000, 'm')); });
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(srv->port()) + "/big.mp4";
  req.outputFile = std::filesystem::path("/dev/full");
  auto r = httpDo(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNoSpace(r.error())) << r.error().message();
  EXPECT_NE(r.error().message().find("write to /dev/full failed: no space left on device"), std::string::npos)
      << r.error().message();
}
