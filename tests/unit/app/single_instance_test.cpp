#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <thread>

#include "app/single_instance.hpp"
#include "base/http_client.hpp"
#include "support/gate.hpp"
#include "support/process.hpp"

using namespace ostrel;
using namespace std::chrono_literals;
using ostrel::testing::eventually;
using ostrel::testing::freePort;
using ostrel::testing::Gate;

TEST(SingleInstanceTest, SecondCopyResumesTheFirstAndIsTurnedAway) {
  std::atomic<int> resumed{0};  // before the guard: its resumes may run until it goes
  SingleInstanceOptions o;
  o.port = freePort();
  auto first = acquireSingleInstance(o);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->bound());
  (*first)->setResume([&] { ++resumed; });

  auto second = acquireSingleInstance(o);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kAlreadyRunningMessage);
  ASSERT_TRUE(eventually([&] { return resumed == 1; }));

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
  ASSERT_TRUE(eventually([&] { return resumed == 2; }));
  (*first)->stop();
  EXPECT_EQ(resumed, 2);  // one per /show, the one to /other none
}

TEST(SingleInstanceTest, AFloodOfShowsIsAnsweredAtOnceAndFoldsIntoFewResumes) {
  // Before the guard: its resumes may run until it goes.
  Gate browserStarted;  // the first resume waits for a browser taking its time
  std::atomic<int> resumed{0}, inside{0}, overlapped{0};
  SingleInstanceOptions o;
  o.port = freePort();
  auto g = acquireSingleInstance(o);
  ASSERT_TRUE(g);
  (*g)->setResume([&] {
    if (++inside > 1) ++overlapped;
    browserStarted.wait();
    --inside;
    ++resumed;
  });
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(o.port) + "/show";
  req.timeout = 2s;
  auto r = httpDo(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  ASSERT_TRUE(eventually([&] { return inside == 1; }));
  // Every further request is answered while that resume is still under way.
  for (int i = 1; i < 20; ++i) {
    auto more = httpDo(req);
    ASSERT_TRUE(more) << i;
    EXPECT_EQ(more->status, 204);
  }
  EXPECT_EQ(resumed, 0);
  browserStarted.open();
  // The one under way, then exactly one for all that came meanwhile: every
  // request was answered before the first resume ended, so no later one
  // can have queued a third.
  ASSERT_TRUE(eventually([&] { return resumed == 2; }));
  (*g)->stop();  // waits for a resume under way
  EXPECT_EQ(resumed, 2);
  EXPECT_EQ(overlapped, 0);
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
  // Retries for up to 30 s: the old process lets go whenever it is ready.
  o.respawnWait = 20ms;
  o.respawnAttempts = 1500;
  auto old = acquireSingleInstance(o);
  ASSERT_TRUE(old);
  // Without the marker, the held port turns a new copy away at once.
  auto turnedAway = acquireSingleInstance(o);
  ASSERT_FALSE(turnedAway);
  EXPECT_EQ(turnedAway.error().message(), kAlreadyRunningMessage);
  const auto start = std::chrono::steady_clock::now();
  std::jthread release([&] {
    std::this_thread::sleep_for(150ms);  // an old process taking its time to exit
    old->reset();                        // and letting go of the port
  });
  o.respawn = true;
  auto next = acquireSingleInstance(o);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE((*next)->bound());
  // The port was held until then: the new copy waited for it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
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
  ostrel::testing::setEnv("ZARNITH_RESPAWN", "true");
  EXPECT_FALSE(singleInstanceOptionsFromEnv().respawn);
  ostrel::testing::setEnv("ZARNITH_RESPAWN", "1");
  EXPECT_TRUE(singleInstanceOptionsFromEnv().respawn);
  ostrel::testing::unsetEnv("ZARNITH_RESPAWN");
  EXPECT_FALSE(singleInstanceOptionsFromEnv().respawn);
  EXPECT_EQ(singleInstanceOptionsFromEnv().port, kSingleInstancePort);
}
