#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/single_instance.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "support/gate.hpp"
#include "support/process.hpp"

using namespace ostrel;
using namespace std::chrono_literals;
using ostrel::testing::eventually;
using ostrel::testing::freePort;
using ostrel::testing::Gate;

namespace {

const std::string kKey(64, 'a');

SingleInstanceOptions withKey(uint16_t port) {
  SingleInstanceOptions o;
  o.port = port;
  o.key = kKey;
  o.say = [](const std::string&) {};
  return o;
}

// A "/show" request as a player of this account sends it.
HttpRequest showRequest(uint16_t port, const std::string& method = "GET", const std::string& key = kKey,
                        const std::string& nonce = "0123abcd") {
  HttpRequest req;
  req.method = method;
  if (method == "POST") req.body = "";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/show?nonce=" + nonce;
  req.headers.push_back({kInstanceProofHeader, instanceProof(key, "show", nonce)});
  return req;
}

}  // namespace

TEST(SingleInstanceTest, SecondCopyResumesTheFirstAndIsTurnedAway) {
  std::atomic<int> resumed{0};  // before the guard: its resumes may run until it goes
  SingleInstanceOptions o = withKey(freePort());
  auto first = acquireSingleInstance(o);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->bound());
  (*first)->setResume([&] { ++resumed; });

  auto second = acquireSingleInstance(o);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kAlreadyRunningMessage);
  ASSERT_TRUE(eventually([&] { return resumed == 1; }));

  // Any method has the same effect; other paths are not found.
  HttpRequest post = showRequest(o.port, "POST");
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
  SingleInstanceOptions o = withKey(freePort());
  auto g = acquireSingleInstance(o);
  ASSERT_TRUE(g);
  (*g)->setResume([&] {
    if (++inside > 1) ++overlapped;
    browserStarted.wait();
    --inside;
    ++resumed;
  });
  HttpRequest req = showRequest(o.port);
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
  SingleInstanceOptions o = withKey(freePort());
  auto g = acquireSingleInstance(o);
  ASSERT_TRUE(g);
  EXPECT_EQ(httpDo(showRequest(o.port))->status, 204);
}

TEST(SingleInstanceTest, RespawnWaitsForThePredecessorOnlyWithTheMarker) {
  SingleInstanceOptions o = withKey(freePort());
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
  SingleInstanceOptions o = withKey(acc.local_endpoint().port());
  std::vector<std::string> said;
  o.say = [&](const std::string& l) { said.push_back(l); };
  o.showTimeout = 200ms;
  auto g = acquireSingleInstance(o);
  ASSERT_TRUE(g);
  EXPECT_FALSE((*g)->bound());
  EXPECT_EQ(said, std::vector<std::string>{portTakenMessage(o.port)});
}

// Without the key nobody else can bring the kiosk back or stop a start: a
// request without a valid proof is refused and changes nothing, and an
// answer without one is not a player, so the port counts as taken.
TEST(SingleInstanceTest, OnlyAPlayerThatKnowsTheKeyCounts) {
  std::atomic<int> resumed{0};
  SingleInstanceOptions o = withKey(freePort());
  auto g = acquireSingleInstance(o);
  ASSERT_TRUE(g);
  (*g)->setResume([&] { ++resumed; });
  HttpRequest bare;
  bare.url = "http://127.0.0.1:" + std::to_string(o.port) + "/show";
  HttpRequest wrongKey = showRequest(o.port, "GET", std::string(64, 'b'));
  HttpRequest replayed = showRequest(o.port);
  replayed.url += "0";  // the proof was made for another nonce
  HttpRequest noNonce = showRequest(o.port);
  noNonce.url = "http://127.0.0.1:" + std::to_string(o.port) + "/show";
  for (const auto* req : {&bare, &wrongKey, &replayed, &noNonce}) {
    auto r = httpDo(*req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << req->url;
  }
  // Another account's player (another key) is not told to go away either.
  SingleInstanceOptions stranger = withKey(o.port);
  stranger.key = std::string(64, 'c');
  std::vector<std::string> said;
  stranger.say = [&](const std::string& l) { said.push_back(l); };
  auto other = acquireSingleInstance(stranger);
  ASSERT_TRUE(other);
  EXPECT_FALSE((*other)->bound());
  EXPECT_EQ(said, std::vector<std::string>{portTakenMessage(o.port)});
  // The genuine one still works, and nothing before it resumed anything.
  auto genuine = httpDo(showRequest(o.port));
  ASSERT_TRUE(genuine);
  EXPECT_EQ(genuine->status, 204);
  ASSERT_TRUE(eventually([&] { return resumed == 1; }));
  (*g)->stop();
  EXPECT_EQ(resumed, 1);
}

// Something that answers every request with 204 cannot turn a start away.
TEST(SingleInstanceTest, AnImpostorOnThePortIsReportedAsTakenNotAsAPlayer) {
  auto impostor = HttpServer::listen("127.0.0.1", 0, [](const ServerRequest&) {
    ServerResponse r;
    r.status = 204;
    r.headers.push_back({kInstanceProofHeader, std::string(64, '0')});
    return r;
  });
  ASSERT_TRUE(impostor);
  SingleInstanceOptions o = withKey((*impostor)->port());
  std::vector<std::string> said;
  o.say = [&](const std::string& l) { said.push_back(l); };
  auto g = acquireSingleInstance(o);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_FALSE((*g)->bound());
  EXPECT_EQ(said, std::vector<std::string>{
                      "single-instance guard: port 127.0.0.1:" + std::to_string(o.port) +
                      " is taken by another program (not an Ostrel Player of this account); running without the "
                      "guard"});
}

TEST(SingleInstanceTest, TheKeyIsThisAccountsAloneAndKeptAcrossStarts) {
  ostrel::testing::TempDir dir("instance-key");
  const fs::path cache = dir.path() / "cache";
  auto first = loadInstanceKey(cache);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 64u);
  auto again = loadInstanceKey(cache);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_NE(instanceProof(*first, "show", "n1"), instanceProof(*first, "show", "n2"));
  EXPECT_NE(instanceProof(*first, "show", "n1"), instanceProof(*first, "shown", "n1"));
  EXPECT_EQ(instanceProof(*first, "show", "n1").size(), 64u);
#ifndef _WIN32
  EXPECT_EQ(ostrel::testing::fileMode(cache), 0700u);
  EXPECT_EQ(ostrel::testing::fileMode(cache / kInstanceKeyFile), 0600u);
  // A folder others could enter is closed; a key file others could read is
  // replaced by a fresh one.
  fs::permissions(cache, fs::perms(0755));
  fs::permissions(cache / kInstanceKeyFile, fs::perms(0644));
  auto replaced = loadInstanceKey(cache);
  ASSERT_TRUE(replaced);
  EXPECT_NE(*replaced, *first);
  EXPECT_EQ(ostrel::testing::fileMode(cache), 0700u);
  EXPECT_EQ(ostrel::testing::fileMode(cache / kInstanceKeyFile), 0600u);
  // A link planted in its place is not followed.
  const fs::path victim = dir.path() / "victim";
  ASSERT_TRUE(writeFileAtomic(victim, std::string(64, 'd'), 0600));
  fs::remove(cache / kInstanceKeyFile);
  fs::create_symlink(victim, cache / kInstanceKeyFile);
  auto relinked = loadInstanceKey(cache);
  ASSERT_TRUE(relinked);
  EXPECT_NE(*relinked, std::string(64, 'd'));
  EXPECT_EQ(readFile(victim).value_or(""), std::string(64, 'd'));
  EXPECT_FALSE(fs::is_symlink(cache / kInstanceKeyFile));
#endif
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
