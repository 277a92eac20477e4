#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <thread>

#include "app/single_instance.hpp"
#include "base/http_client.hpp"

using namespace ostrel;
using namespace std::chrono_literals;

namespace {
uint16_t freePort() {
  auto s = HttpServer::listen("127.0.0.1", 0, [](const ServerRequest&) { return ServerResponse::notFound(); });
  return (*s)->port();
}
}  // namespace

TEST(SingleInstanceTest, SecondCopyResumesTheFirstAndIsTurnedAway) {
  SingleInstanceOptions o;
  o.port = freePort();
  auto first = acquireSingleInstance(o);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->bound());
  std::atomic<int> resumed{0};
  (*first)->setResume([&] { ++resumed; });

  auto second = acquireSingleInstance(o);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kAlreadyRunningMessage);
  for (int i = 0; i < 200 && resumed == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(resumed, 1);

  // Any method has the same effect; other paths are not found.
  HttpRequest post;
  post.method = "POST";
  post.url = "http://127.0.0.1:" + std::to_string(o.port) + "/show";
  post.body = "";
  auto r = httpDo(post);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  HttpRequest other;
  other.url = "http://127.0.0.1:" + std::to_string(o.port) + "/other";
  EXPECT_EQ(httpDo(other)->status, 404);
  for (int i = 0; i < 200 && resumed < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(resumed, 2);
  (*first)->stop();
}

TEST(SingleInstanceTest, AFloodOfShowsIsAnsweredAtOnceAndFoldsIntoFewResumes) {
  SingleInstanceOptions o;
  o.port = freePort();
  auto g = acquireSingleInstance(o);
  ASSERT_TRUE(g);
  std::atomic<int> resumed{0}, inside{0}, overlapped{0};
  (*g)->setResume([&] {
    if (++inside > 1) ++overlapped;
    std::this_thread::sleep_for(500ms);  // a browser taking its time to start
    --inside;
    ++resumed;
  });
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(o.port) + "/show";
  req.timeout = 2s;
  for (int i = 0; i < 20; ++i) {
    auto r = httpDo(req);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 204);
  }
  for (int i = 0; i < 300 && resumed < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_GE(resumed, 2);   // the one under way, then one for those that waited
  EXPECT_LT(resumed, 20);  // not one per request
  EXPECT_EQ(overlapped, 0);
  (*g)->stop();  // waits for a resume under way
  EXPECT_EQ(inside, 0);
}

TEST(SingleInstanceTest, ShowBeforeResumeIsSetDoesNothing) {
  SingleInstanceOptions o;
  o.port = freePort();
  auto g = acquireSingleInstance(o);
  ASSERT_TRUE(g);
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(o.port) + "/show";
  EXPECT_EQ(httpDo(req)->status, 204);
}

TEST(SingleInstanceTest, RespawnWaitsForThePredecessorOnlyWithTheMarker) {
  SingleInstanceOptions o;
  o.port = freePort();
  o.respawnWait = 20ms;
  auto old = acquireSingleInstance(o);
  ASSERT_TRUE(old);
  std::jthread release([&] {
    std::this_thread::sleep_for(150ms);
    old->reset();  // the old process lets go of the port
  });
  o.respawn = true;
  auto next = acquireSingleInstance(o);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE((*next)->bound());
}

TEST(SingleInstanceTest, PortHeldBySomethingSilentGivesAnEmptyGuard) {
  // A listener that accepts but never answers HTTP.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  SingleInstanceOptions o;
  o.port = acc.local_endpoint().port();
  o.showTimeout = 200ms;
  auto g = acquireSingleInstance(o);
  ASSERT_TRUE(g);
  EXPECT_FALSE((*g)->bound());
}

TEST(SingleInstanceTest, EnvironmentMarkerMustBeExactlyOne) {
  ::setenv("ZARNITH_RESPAWN", "true", 1);
  EXPECT_FALSE(singleInstanceOptionsFromEnv().respawn);
  ::setenv("ZARNITH_RESPAWN", "1", 1);
  EXPECT_TRUE(singleInstanceOptionsFromEnv().respawn);
  ::unsetenv("ZARNITH_RESPAWN");
  EXPECT_EQ(singleInstanceOptionsFromEnv().port, kSingleInstancePort);
}
