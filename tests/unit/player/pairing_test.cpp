#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "player/device_token.hpp"
#include "support/fake_service.hpp"
#include "support/process.hpp"
#include "support/time_lapse.hpp"
#include "unit/player/player_parts.hpp"

using namespace ostrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using ostrel::testing::FakeService;
using ostrel::testing::TimeLapse;

class PairingTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(dir / "cache");
  }

  // Every wait ends as soon as it starts: the clock jumps by it, and the
  // jump is recorded.
  std::unique_ptr<ostrel::testing::PlayerParts> makeParts(std::function<void(Config&)> tweak = {}) {
    Config c = defaultConfig();
    c.apiBaseUrl = svc.url();
    c.deviceId = "dev-1";
    c.deviceName = "Lobby";
    c.platform = "windows";
    c.cacheDir = (dir / "cache").string();
    if (tweak) tweak(c);
    return std::make_unique<ostrel::testing::PlayerParts>(c, (dir / "config.json").string(), clock);
  }
  // Records a wait; the context of the flow ends after maxWaits of them.
  void onWait(Duration d) {
    std::lock_guard lk(waitMu);
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    if (waits.size() >= maxWaits) ctx.cancel();
  }
  Config saved() { return *loadConfig((dir / "config.json").string()); }
  Json shell() { return Json::parse(*readFile(dir / "cache" / "playlist.json")); }

  FakeService svc;
  ManualClock clock{*parseRfc3339("2026-12-16T12:00:00Z")};
  Context ctx = Context::background(clock);
  std::mutex waitMu;
  std::vector<std::chrono::seconds> waits;
  size_t maxWaits = 50;
  ostrel::testing::TempDir tmp;
  fs::path dir = tmp.path();
  TimeLapse lapse{clock, [this](Duration d) { onWait(d); }};  // last: it goes first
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
  auto p = makeParts([](Config& c) { c.installationCode = ""; });
  p->token.ensureToken(ctx);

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
  EXPECT_TRUE(p->token.hasUsableToken());
  // With a usable token, ensureToken does nothing.
  p->token.ensureToken(ctx);
  EXPECT_EQ(svc.seen("/api/pair/request").size(), 1u);
}

TEST_F(PairingTest, PairingBlockIsWrittenWhileTheCodeIsPending) {
  svc.script("/api/pair/request", {{200, kCodeReply}});
  svc.script("/api/pair/status", {{200, R"({"status":"pending"})"}});
  maxWaits = 2;
  auto p = makeParts();
  p->token.ensureToken(ctx);
  Json s = shell();
  EXPECT_EQ(s["pairing"]["code"], "K7PQ2M");
  EXPECT_EQ(s["pairing"]["expiresAt"], "2026-12-16T12:10:00Z");
  EXPECT_FALSE(s.contains("message"));
  EXPECT_EQ(saved().pairingSecret, "sec-1");
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{15s, 15s}));
  EXPECT_FALSE(p->token.pairingInProgress());
}

TEST_F(PairingTest, RefusedInstallationCodeFallsBackToCodePairingAtOnce) {
  svc.script("/api/pair/request", {{400, R"({"error":"invalid installation code"})"}, {200, kCodeReply}});
  svc.script("/api/pair/status", {{200, R"({"status":"approved","token":"t2","expiresAt":""})"}});
  auto p = makeParts([](Config& c) { c.installationCode = "INST-42"; });
  p->token.ensureToken(ctx);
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
  auto p = makeParts([](Config& c) { c.installationCode = "ABC"; });
  p->token.ensureToken(ctx);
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
    auto p = makeParts();
    p->token.ensureToken(ctx);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(svc.seen("/api/pair/request").size(), c.requests);
    EXPECT_EQ(saved().token, "t");
  }
}

TEST_F(PairingTest, CancellationEndsTheFlowAndAnotherCallerIsTurnedAway) {
  lapse.stop();  // time stands still: the flow waits for its next poll until cancelled
  svc.script("/api/pair/request", {{200, kCodeReply}});
  svc.script("/api/pair/status", {{200, R"({"status":"pending"})"}});
  auto p = makeParts();
  std::jthread first([&] { p->token.ensureToken(ctx); });
  ASSERT_TRUE(ostrel::testing::eventually([&] { return !svc.seen("/api/pair/status").empty(); }, 30s));
  ASSERT_TRUE(clock.awaitSleepers(1));
  EXPECT_TRUE(p->token.pairingInProgress());
  // Another task returns at once while the flow runs: were it to wait for the
  // flow, this call would never come back, since nothing moves the clock.
  auto second = std::async(std::launch::async, [&] { p->token.ensureToken(ctx); });
  EXPECT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(svc.seen("/api/pair/request").size(), 1u);
  ctx.cancel();
  first.join();
  EXPECT_FALSE(p->token.pairingInProgress());
  EXPECT_FALSE(p->token.hasUsableToken());
}

TEST_F(PairingTest, TimeTests) {
  auto p = makeParts();
  auto at = [&](std::chrono::seconds d) { return formatRfc3339Utc(clock.now() + d); };
  EXPECT_FALSE(p->token.tokenExpired(""));
  EXPECT_FALSE(p->token.tokenExpired("garbage"));
  EXPECT_TRUE(p->token.tokenExpired(at(90s)));
  EXPECT_FALSE(p->token.tokenExpired(at(180s)));
  EXPECT_TRUE(p->token.pairCodeExpired(""));
  EXPECT_TRUE(p->token.pairCodeExpired(at(20s)));
  EXPECT_FALSE(p->token.pairCodeExpired(at(60s)));
  EXPECT_FALSE(p->token.tokenNeedsRenewal(""));
  EXPECT_TRUE(p->token.tokenNeedsRenewal(at(std::chrono::hours(24 * 6))));
  EXPECT_FALSE(p->token.tokenNeedsRenewal(at(std::chrono::hours(24 * 8))));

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
    EXPECT_EQ(p->token.tokenExpired(c.at), c.expired);
    EXPECT_EQ(p->token.pairCodeExpired(c.at), c.codeExpired);
    EXPECT_EQ(p->token.tokenNeedsRenewal(c.at), c.renew);
  }
}

TEST_F(PairingTest, RenewalIsDueWithinSevenDaysAndBacksOff) {
  std::string soon = formatRfc3339Utc(clock.now() + std::chrono::hours(24 * 6));
  auto p = makeParts([&](Config& c) {
    c.token = "old";
    c.tokenExpiresAt = soon;
  });
  svc.script("/player/token/refresh", {{500, "down"}, {200, R"({"token":"new","expiresAt":"2027-12-01T00:00:00Z"})"}});
  p->token.renewTokenIfNeeded();
  EXPECT_EQ(p->token.getToken().first, "old");
  p->token.renewTokenIfNeeded();  // within the hour: no second attempt
  EXPECT_EQ(svc.seen("/player/token/refresh").size(), 1u);
  clock.advance(61min);
  p->token.renewTokenIfNeeded();
  EXPECT_EQ(p->token.getToken(), std::make_pair(std::string("new"), std::string("2027-12-01T00:00:00Z")));
  EXPECT_EQ(saved().token, "new");
  auto reqs = svc.seen("/player/token/refresh");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer old");
  // Far from expiry: nothing to do.
  p->token.renewTokenIfNeeded();
  EXPECT_EQ(svc.seen("/player/token/refresh").size(), 2u);
}

TEST_F(PairingTest, RenewalStopsOnMissingEndpointAndClearsOnRejection) {
  std::string soon = formatRfc3339Utc(clock.now() + std::chrono::hours(24));
  auto p = makeParts([&](Config& c) {
    c.token = "old";
    c.tokenExpiresAt = soon;
  });
  svc.script("/player/token/refresh", {{404, ""}});
  p->token.renewTokenIfNeeded();
  clock.advance(2h);
  p->token.renewTokenIfNeeded();
  EXPECT_EQ(svc.seen("/player/token/refresh").size(), 1u);
  EXPECT_TRUE(p->token.refreshUnsupported());

  auto q = makeParts([&](Config& c) {
    c.token = "old";
    c.tokenExpiresAt = formatRfc3339Utc(clock.now() + std::chrono::hours(24));
    c.pairingCode = "KEEP";
  });
  svc.script("/player/token/refresh", {{401, R"({"error":"revoked"})"}});
  q->token.renewTokenIfNeeded();
  EXPECT_EQ(q->token.getToken().first, "");
  Config c = saved();
  EXPECT_EQ(c.token, "");
  EXPECT_EQ(c.tokenExpiresAt, "");
  EXPECT_EQ(c.pairingCode, "KEEP");  // the pairing triple stays
}

TEST_F(PairingTest, ARefusalClearsOnlyTheTokenItWasFor) {
  struct Case {
    const char* name;
    std::string rejected;
    bool cleared;
  };
  const Case cases[] = {
      {"the token held", "tok-new", true},
      // Sent before a new pairing, refused after it: the new token stays.
      {"an earlier token", "tok-old", false},
      {"any token (none named)", "", true},
  };
  for (const Case& c : cases) {
    auto p = makeParts([](Config& cfg) {
      cfg.token = "tok-new";
      cfg.tokenExpiresAt = "2026-12-30T12:00:00Z";
    });
    fs::remove(dir / "config.json");
    p->token.invalidateToken("health auth failed", c.rejected);
    EXPECT_EQ(p->token.getToken().first, c.cleared ? "" : "tok-new") << c.name;
    if (c.cleared) {
      EXPECT_EQ(saved().token, "") << c.name;
    }
  }
}
