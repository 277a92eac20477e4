#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "player/player.hpp"
#include "support/fake_service.hpp"

using namespace ostrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct FakeClock : WallClock {
  mutable std::mutex mu;
  TimePoint t = *parseRfc3339("2026-12-16T12:00:00Z");
  TimePoint now() const override {
    std::lock_guard lk(mu);
    return t;
  }
  void advance(std::chrono::system_clock::duration d) {
    std::lock_guard lk(mu);
    t += d;
  }
};

using ostrel::testing::FakeService;

class PairingTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("ostrel-pair-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "cache");
  }
  void TearDown() override { fs::remove_all(dir); }

  // Every wait returns at once and is recorded; the clock moves on by it.
  std::unique_ptr<Player> makePlayer(std::function<void(Config&)> tweak = {}) {
    Config c = defaultConfig();
    c.apiBaseUrl = svc.url();
    c.deviceId = "dev-1";
    c.deviceName = "Lobby";
    c.platform = "windows";
    c.cacheDir = (dir / "cache").string();
    if (tweak) tweak(c);
    PlayerHooks h;
    h.clock = &clock;
    h.sleep = [this](const Context& ctx, std::chrono::nanoseconds d) -> Result<void> {
      {
        std::lock_guard lk(waitMu);
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
        if (waits.size() >= maxWaits) ctx.cancel();
      }
      clock.advance(std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
      if (ctx.done()) return fail(*ctx.err());
      return {};
    };
    return Player::NewPlayer(c, (dir / "config.json").string(), h);
  }
  Config saved() { return *loadConfig((dir / "config.json").string()); }
  Json shell() { return Json::parse(*readFile(dir / "cache" / "playlist.json")); }

  FakeService svc;
  FakeClock clock;
  std::mutex waitMu;
  std::vector<std::chrono::seconds> waits;
  size_t maxWaits = 50;
  fs::path dir;
};

const std::string kCodeReply =
    R"({"pairingCode":"K7PQ2M","expiresAt":"2026-12-16T12:10:00Z","requestSecret":"sec-1","preauthorised":false})";

}  // namespace

TEST_F(PairingTest, CodeShownThenApprovedSavesTokenAndClearsPairing) {
  svc.script("/api/pair/request", {{200, kCodeReply}});
  svc.script("/api/pair/status",
             {{200, R"({"status":"pending"})"},
              {200, R"({"status":"APPROVED","token":"tok-xyz","expiresAt":"2027-06-01T00:00:00Z","plan":"pro",
                       "deviceId":"other-id"})"}});
  auto p = makePlayer([](Config& c) { c.installationCode = ""; });
  Context ctx = Context::background();
  p->ensureToken(ctx);

  Config c = saved();
  EXPECT_EQ(c.token, "tok-xyz");
  EXPECT_EQ(c.tokenExpiresAt, "2027-06-01T00:00:00Z");
  EXPECT_EQ(c.pairingCode, "");
  EXPECT_EQ(c.pairingSecret, "");
  EXPECT_EQ(c.pairingExpiresAt, "");
  EXPECT_EQ(c.deviceId, "dev-1");  // never replaced by the reply's
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{15s}));
  Json s = shell();
  EXPECT_EQ(s["message"], "Connected. Loading content...");
  EXPECT_FALSE(s.contains("pairing"));
  EXPECT_TRUE(s["items"].empty());

  auto reqs = svc.seen("/api/pair/request");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Json::parse(reqs[0].body), Json::parse(R"({"deviceId":"dev-1","deviceName":"Lobby","platform":"windows"})"));
  EXPECT_EQ(reqs[0].header("Authorization"), "");
  auto polls = svc.seen("/api/pair/status");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].query, "deviceId=dev-1&pairingCode=K7PQ2M&requestSecret=sec-1");
  EXPECT_TRUE(p->hasUsableToken());
  // With a usable token, ensureToken does nothing.
  p->ensureToken(ctx);
  EXPECT_EQ(svc.seen("/api/pair/request").size(), 1u);
}

TEST_F(PairingTest, PairingBlockIsWrittenWhileTheCodeIsPending) {
  svc.script("/api/pair/request", {{200, kCodeReply}});
  svc.script("/api/pair/status", {{200, R"({"status":"pending"})"}});
  maxWaits = 2;
  auto p = makePlayer();
  p->ensureToken(Context::background());
  Json s = shell();
  EXPECT_EQ(s["pairing"]["code"], "K7PQ2M");
  EXPECT_EQ(s["pairing"]["expiresAt"], "2026-12-16T12:10:00Z");
  EXPECT_FALSE(s.contains("message"));
  EXPECT_EQ(saved().pairingSecret, "sec-1");
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{15s, 15s}));
  EXPECT_FALSE(p->pairingInProgress);
}

TEST_F(PairingTest, RefusedInstallationCodeFallsBackToCodePairingAtOnce) {
  svc.script("/api/pair/request", {{400, R"({"error":"invalid installation code"})"}, {200, kCodeReply}});
  svc.script("/api/pair/status", {{200, R"({"status":"approved","token":"t2","expiresAt":""})"}});
  auto p = makePlayer([](Config& c) { c.installationCode = "INST-42"; });
  p->ensureToken(Context::background());
  auto reqs = svc.seen("/api/pair/request");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Json::parse(reqs[0].body)["installationCode"], "INST-42");
  EXPECT_FALSE(Json::parse(reqs[1].body).contains("installationCode"));
  EXPECT_TRUE(waits.empty());  // the second request follows at once
  EXPECT_EQ(saved().installationCode, "");
  EXPECT_EQ(saved().token, "t2");
}

TEST_F(PairingTest, InstallationCodeApprovedAtOnceIsCleared) {
  svc.script("/api/pair/request", {{200, R"({"pairingCode":"AAAAAA","expiresAt":"2026-12-16T12:10:00Z",
                                           "requestSecret":"s","preauthorised":true})"}});
  svc.script("/api/pair/status", {{200, R"({"status":"approved","token":"t3","expiresAt":"2027-01-01T00:00:00Z"})"}});
  auto p = makePlayer([](Config& c) { c.installationCode = "ABC"; });
  p->ensureToken(Context::background());
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(saved().installationCode, "");
  EXPECT_EQ(saved().token, "t3");
}

TEST_F(PairingTest, RetryWaitsFollowTheReply) {
  struct Case {
    std::string name;
    std::vector<FakeService::Reply> request;
    std::vector<FakeService::Reply> status;
    std::vector<std::chrono::seconds> waits;
    size_t requests;
  } cases[] = {
      {"409 without installation code waits 10s",
       {{409, "{}"}, {409, "{}"}, {200, kCodeReply}},
       {{200, R"({"status":"approved","token":"t"})"}},
       {10s, 10s},
       3},
      {"network-like failure waits 5s", {{503, "busy"}, {200, kCodeReply}}, {{200, R"({"status":"approved","token":"t"})"}}, {5s}, 2},
      {"rejected poll drops the code and asks again",
       {{200, kCodeReply}},
       {{401, "{}"}, {200, R"({"status":"approved","token":"t"})"}},
       {5s},
       2},
      {"expired code waits 15s and asks again",
       {{200, kCodeReply}},
       {{200, R"({"status":"expired"})"}, {200, R"({"status":"approved","token":"t"})"}},
       {15s},
       2},
      {"empty expiry asks for a new code every pass",
       {{200, R"({"pairingCode":"NOEXP1","expiresAt":"","requestSecret":"s"})"}},
       {{200, R"({"status":"pending"})"}, {200, R"({"status":"pending"})"}, {200, R"({"status":"approved","token":"t"})"}},
       {15s, 15s},
       3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.clear();
    waits.clear();
    fs::remove(dir / "config.json");
    svc.script("/api/pair/request", c.request);
    svc.script("/api/pair/status", c.status);
    auto p = makePlayer();
    p->ensureToken(Context::background());
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(svc.seen("/api/pair/request").size(), c.requests);
    EXPECT_EQ(saved().token, "t");
  }
}

TEST_F(PairingTest, CancellationEndsTheFlowAndAnotherCallerIsTurnedAway) {
  svc.script("/api/pair/request", {{200, kCodeReply}});
  svc.script("/api/pair/status", {{200, R"({"status":"pending"})"}});
  Config c = defaultConfig();
  c.apiBaseUrl = svc.url();
  c.cacheDir = (dir / "cache").string();
  c.deviceId = "d";
  auto p = Player::NewPlayer(c, (dir / "config.json").string());  // real waits
  Context ctx = Context::background();
  std::jthread first([&] { p->ensureToken(ctx); });
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500; ++i) {
      if (!svc.seen("/api/pair/status").empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }());
  auto start = Clock::now();
  p->ensureToken(ctx);  // another task: returns at once while the flow runs
  EXPECT_LT(Clock::now() - start, 1s);
  ctx.cancel();
  first.join();
  EXPECT_FALSE(p->pairingInProgress);
  EXPECT_FALSE(p->hasUsableToken());
}

TEST_F(PairingTest, TimeTests) {
  auto p = makePlayer();
  auto at = [&](std::chrono::seconds d) { return formatRfc3339Utc(clock.now() + d); };
  EXPECT_FALSE(p->tokenExpired(""));
  EXPECT_FALSE(p->tokenExpired("garbage"));
  EXPECT_TRUE(p->tokenExpired(at(90s)));
  EXPECT_FALSE(p->tokenExpired(at(180s)));
  EXPECT_TRUE(p->pairCodeExpired(""));
  EXPECT_TRUE(p->pairCodeExpired(at(20s)));
  EXPECT_FALSE(p->pairCodeExpired(at(60s)));
  EXPECT_FALSE(p->tokenNeedsRenewal(""));
  EXPECT_TRUE(p->tokenNeedsRenewal(at(std::chrono::hours(24 * 6))));
  EXPECT_FALSE(p->tokenNeedsRenewal(at(std::chrono::hours(24 * 8))));

  // Expiries at the far ends of the calendar: long past is expired and due,
  // far future is neither (no wrap-round near the clock's limits).
  struct Case {
    const char* at;
    bool expired, codeExpired, renew;
  };
  for (const Case& c : {Case{"1600-01-01T00:00:00Z", true, true, true}, Case{"1677-09-22T00:12:44Z", true, true, true},
                        Case{"1970-01-01T00:00:01Z", true, true, true},
                        Case{"2262-04-11T23:47:16Z", false, false, false},
                        Case{"9999-12-31T23:59:59Z", false, false, false}}) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(p->tokenExpired(c.at), c.expired);
    EXPECT_EQ(p->pairCodeExpired(c.at), c.codeExpired);
    EXPECT_EQ(p->tokenNeedsRenewal(c.at), c.renew);
  }
}

TEST_F(PairingTest, RenewalIsDueWithinSevenDaysAndBacksOff) {
  std::string soon = formatRfc3339Utc(clock.now() + std::chrono::hours(24 * 6));
  auto p = makePlayer([&](Config& c) {
    c.token = "old";
    c.tokenExpiresAt = soon;
  });
  svc.script("/player/token/refresh", {{500, "down"}, {200, R"({"token":"new","expiresAt":"2027-12-01T00:00:00Z"})"}});
  p->renewTokenIfNeeded();
  EXPECT_EQ(p->getToken().first, "old");
  p->renewTokenIfNeeded();  // within the hour: no second attempt
  EXPECT_EQ(svc.seen("/player/token/refresh").size(), 1u);
  clock.advance(61min);
  p->renewTokenIfNeeded();
  EXPECT_EQ(p->getToken(), std::make_pair(std::string("new"), std::string("2027-12-01T00:00:00Z")));
  EXPECT_EQ(saved().token, "new");
  auto reqs = svc.seen("/player/token/refresh");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer old");
  // Far from expiry: nothing to do.
  p->renewTokenIfNeeded();
  EXPECT_EQ(svc.seen("/player/token/refresh").size(), 2u);
}

TEST_F(PairingTest, RenewalStopsOnMissingEndpointAndClearsOnRejection) {
  std::string soon = formatRfc3339Utc(clock.now() + std::chrono::hours(24));
  auto p = makePlayer([&](Config& c) {
    c.token = "old";
    c.tokenExpiresAt = soon;
  });
  svc.script("/player/token/refresh", {{404, ""}});
  p->renewTokenIfNeeded();
  clock.advance(2h);
  p->renewTokenIfNeeded();
  EXPECT_EQ(svc.seen("/player/token/refresh").size(), 1u);
  EXPECT_TRUE(p->refreshUnsupported);

  auto q = makePlayer([&](Config& c) {
    c.token = "old";
    c.tokenExpiresAt = formatRfc3339Utc(clock.now() + std::chrono::hours(24));
    c.pairingCode = "KEEP";
  });
  svc.script("/player/token/refresh", {{401, R"({"error":"revoked"})"}});
  q->renewTokenIfNeeded();
  EXPECT_EQ(q->getToken().first, "");
  Config c = saved();
  EXPECT_EQ(c.token, "");
  EXPECT_EQ(c.tokenExpiresAt, "");
  EXPECT_EQ(c.pairingCode, "KEEP");  // the pairing triple stays
}
