#include "vision/ai_override.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "api/api_error.hpp"
#include "base/file_url.hpp"
#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "support/fake_service.hpp"
#include "support/printed_lines.hpp"
#include "support/process.hpp"

namespace ostrel::vision {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::FakeService;
using ostrel::testing::PrintedLines;

constexpr const char* kActivePath = "/player/ai-triggers/active";

struct OverrideToken final : TokenKeeper {
  mutable std::mutex mu;
  std::optional<std::string> token = std::string("tok-1");
  std::vector<std::string> invalidated;

  void ensureToken(const Context&) override {}
  void renewTokenIfNeeded() override {}
  std::optional<std::string> usableToken() const override {
    std::lock_guard lk(mu);
    return token;
  }
  void invalidateToken(const std::string& reason, const std::string& = {}) override {
    std::lock_guard lk(mu);
    invalidated.push_back(reason);
    token.reset();
  }
  std::vector<std::string> reasons() const {
    std::lock_guard lk(mu);
    return invalidated;
  }
};

struct ShownItem {
  std::string id, url;
  int64_t seconds = 0;
};

// The override loop with a scripted service and a recording player around
// it; every page is ready at once unless `prepare` says otherwise.
struct OverrideRig {
  explicit OverrideRig(std::string serviceUrl = {}) : client(serviceUrl.empty() ? svc.url() : serviceUrl, 5s) {}

  FakeService svc;
  ApiClient client;
  OverrideToken token;
  ManualClock clock;
  OverrideWindow window{clock};
  PrintedLines said;
  std::mutex mu;
  std::vector<std::string> prepared;
  std::vector<ShownItem> shown;
  std::atomic<int> wakes{0};
  // The layout's display time, or the error of its preparation.
  std::function<Result<OverridePage>(const std::string&)> prepare = [](const std::string& id) -> Result<OverridePage> {
    return OverridePage{"/cache/layouts/" + id + ".html", 35};
  };
  AiTriggers triggers{AiTriggerDeps{
      .client = client,
      .token = token,
      .window = window,
      .clock = clock,
      .prepareLayout =
          [this](const std::string& id) {
            {
              std::lock_guard lk(mu);
              prepared.push_back(id);
            }
            return prepare(id);
          },
      .showOnly =
          [this](const std::string& id, const std::string& url, int64_t seconds) {
            std::lock_guard lk(mu);
            shown.push_back({id, url, seconds});
          },
      .wakePlayback = [this] { ++wakes; },
      .say = said.sink(),
  }};

  void reply(const std::string& body, int status = 200) { svc.script(kActivePath, {{status, body}}); }
  void active(const std::string& trigger, const std::string& layout, const std::string& expiresAt) {
    reply(Json{{"override", {{"triggerId", trigger}, {"layoutId", layout}, {"expiresAt", expiresAt}}}}.dump());
  }
  // An RFC 3339 time this far from the clock's now.
  std::string in(Duration d) const {
    const TimePoint t = clock.now() + std::chrono::duration_cast<TimePoint::duration>(d);
    const auto whole = std::chrono::floor<std::chrono::seconds>(t);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - whole).count();
    std::string s = formatRfc3339Utc(t);
    return s.substr(0, s.size() - 1) + fmt::format(".{:03d}Z", ms);
  }
  std::vector<ShownItem> items() {
    std::lock_guard lk(mu);
    return shown;
  }
  size_t preparations() {
    std::lock_guard lk(mu);
    return prepared.size();
  }
  std::vector<std::string> showingLines() const { return said.containing("showing override layout"); }
};

}  // namespace

TEST(AiOverrideHold, ExpiryRoundsUpTheTimeLeftAndTheLayoutTimeStandsInWithoutOne) {
  ManualClock clock;
  const TimePoint now = clock.now();  // 2026-01-01T00:00:00Z
  struct Case {
    const char* expiresAt;
    int64_t layoutSeconds;
    std::optional<int64_t> hold;
  };
  for (const auto& c : std::vector<Case>{
           {"2026-01-01T00:00:30.2Z", 35, 31},
           {"2026-01-01T00:00:00.4Z", 35, 1},
           {"2026-01-01T01:00:30+01:00", 35, 30},  // an offset is a time like any other
           {"2026-01-01T00:00:00Z", 35, std::nullopt},       // expires now: passed
           {"2025-12-31T23:59:59.9Z", 35, std::nullopt},     // passed
           {"0001-01-01T00:00:00Z", 35, std::nullopt},       // "no time at all" is long past
           {"0001-01-02T00:00:00Z", 35, std::nullopt},       // before the clock's range
           {"2026-01-01T02:00:00Z", 35, 3600},               // two hours: one hour at a time
           {"9999-12-31T23:59:59Z", 35, 3600},               // beyond the clock's range
           {"2026-01-01T00:59:59.5Z", 35, 3600},
           {"tomorrow", 35, std::nullopt},
           {"2026-01-01 00:00:30Z", 35, std::nullopt},
           {"", 35, 35},
           {"", 10, 10},
           {"", 7200, 3600},
       }) {
    SCOPED_TRACE(std::string(c.expiresAt) + " / " + std::to_string(c.layoutSeconds));
    EXPECT_EQ(overrideHoldSeconds(c.expiresAt, c.layoutSeconds, now), c.hold);
  }
}

TEST(AiOverride, ShowsTheLayoutAloneForTheTimeLeftAndNeverWhenItHasExpired) {
  struct Case {
    Duration ahead;
    std::optional<int64_t> hold;
  };
  for (const auto& c : std::vector<Case>{{30200ms, 31}, {400ms, 1}, {-1s, std::nullopt}, {2h, 3600}}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.ahead).count());
    OverrideRig rig;
    rig.active("door-7", "promo", rig.in(c.ahead));
    const TimePoint now = rig.clock.now();
    rig.triggers.tick();
    EXPECT_EQ(rig.preparations(), 1u);
    if (!c.hold) {
      EXPECT_TRUE(rig.items().empty());
      EXPECT_FALSE(rig.window.active());
      EXPECT_TRUE(rig.said.all().empty()) << rig.said.dump();
      continue;
    }
    ASSERT_EQ(rig.items().size(), 1u);
    const ShownItem item = rig.items()[0];
    EXPECT_EQ(item.id, "ai-override-door-7");
    EXPECT_EQ(item.url, fileUrl("/cache/layouts/promo.html"));
    EXPECT_EQ(item.seconds, 86400);
    EXPECT_EQ(rig.said.all(),
              std::vector<std::string>{"ai-trigger: showing override layout promo for " + std::to_string(*c.hold) + "s"});
    EXPECT_TRUE(rig.window.active());
    EXPECT_EQ(rig.window.layout(), "promo");
    EXPECT_EQ(rig.window.until(), now + std::chrono::seconds(*c.hold));
    EXPECT_EQ(rig.wakes.load(), 0);
  }
}

TEST(AiOverride, AContinuingOverrideIsShownOnceAndItsWindowRenewedEveryTick) {
  OverrideRig rig;  // the layout's pages last 35 s together
  rig.active("t1", "promo", "");
  for (int i = 0; i < 4; ++i) {
    rig.triggers.tick();
    EXPECT_EQ(rig.window.until(), rig.clock.now() + 35s) << "tick " << i;
    rig.clock.advance(1500ms);
  }
  EXPECT_EQ(rig.preparations(), 4u);  // the page is brought up to date each time
  EXPECT_EQ(rig.items().size(), 1u);
  EXPECT_EQ(rig.showingLines(), std::vector<std::string>{"ai-trigger: showing override layout promo for 35s"});

  // Without renewal the window lapses on its own, and the same override
  // reported after that is new on screen again.
  rig.reply(R"({"override":null})", 503);
  rig.triggers.tick();
  rig.clock.advance(36s);
  EXPECT_FALSE(rig.window.active());
  EXPECT_EQ(rig.wakes.load(), 0);
  rig.active("t1", "promo", "");
  rig.triggers.tick();
  EXPECT_EQ(rig.items().size(), 2u);
}

TEST(AiOverride, ASwitchToAnotherTriggersLayoutReplacesTheItemAtOnce) {
  OverrideRig rig;
  rig.active("trigger-a", "layout-a", rig.in(10min));
  rig.triggers.tick();
  rig.clock.advance(1500ms);
  rig.active("trigger-b", "layout-b", rig.in(10min));
  rig.triggers.tick();
  auto items = rig.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].id, "ai-override-trigger-b");
  EXPECT_EQ(items[1].url, fileUrl("/cache/layouts/layout-b.html"));
  EXPECT_EQ(rig.window.layout(), "layout-b");
  EXPECT_EQ(rig.showingLines(), (std::vector<std::string>{"ai-trigger: showing override layout layout-a for 600s",
                                                          "ai-trigger: showing override layout layout-b for 600s"}));
  EXPECT_EQ(rig.wakes.load(), 0);
}

TEST(AiOverride, TheEndOfAnOverrideWakesPlaybackOnlyWhenAWindowWasOpen) {
  OverrideRig rig;
  // Nothing reported, nothing open: no wake.
  rig.reply(R"({"override":null})");
  rig.triggers.tick();
  EXPECT_EQ(rig.wakes.load(), 0);

  rig.active("t1", "promo", rig.in(1min));
  rig.triggers.tick();
  ASSERT_TRUE(rig.window.active());
  // An override without a layout counts as none.
  rig.reply(R"({"override":{"triggerId":"t1","layoutId":"","expiresAt":""}})");
  rig.triggers.tick();
  EXPECT_FALSE(rig.window.active());
  EXPECT_TRUE(rig.window.layout().empty());
  EXPECT_EQ(rig.wakes.load(), 1);
  rig.reply(R"({"override":null})");
  rig.triggers.tick();
  EXPECT_EQ(rig.wakes.load(), 1);
  EXPECT_EQ(rig.preparations(), 1u);

  // A window that lapsed by itself is cleared without a wake: playback has
  // its own cycle for that.
  rig.active("t2", "promo", rig.in(5s));
  rig.triggers.tick();
  rig.clock.advance(6s);
  rig.reply(R"({"override":null})");
  rig.triggers.tick();
  EXPECT_EQ(rig.wakes.load(), 1);
}

TEST(AiOverride, AnOverrideStillReportedAfterItsExpiryIsLeftToLapse) {
  OverrideRig rig;
  const std::string expires = rig.in(3s);
  rig.active("t1", "promo", expires);
  rig.triggers.tick();
  ASSERT_EQ(rig.items().size(), 1u);
  rig.clock.advance(3s);
  rig.triggers.tick();  // the service still reports it, expired
  EXPECT_EQ(rig.window.until(), rig.clock.now());
  EXPECT_FALSE(rig.window.active());
  EXPECT_EQ(rig.items().size(), 1u);
  EXPECT_EQ(rig.wakes.load(), 0);
  EXPECT_EQ(rig.showingLines().size(), 1u);
}

TEST(AiOverride, PollFailuresRejectionsAndAMissingToken) {
  struct Case {
    int status;
    std::vector<std::string> invalidated;
  };
  for (const auto& c : std::vector<Case>{{401, {"ai-trigger poll auth failed"}},
                                         {403, {"ai-trigger poll auth failed"}},
                                         {500, {}},
                                         {404, {}}}) {
    SCOPED_TRACE(c.status);
    OverrideRig rig;
    rig.reply(R"({"error":"nope"})", c.status);
    rig.triggers.tick();
    EXPECT_EQ(rig.token.reasons(), c.invalidated);
    EXPECT_TRUE(rig.said.all().empty()) << rig.said.dump();
    EXPECT_EQ(rig.preparations(), 0u);
  }

  // Nobody listening: silent, and the token stays.
  const int closed = ostrel::testing::freePort();
  OverrideRig offline("http://127.0.0.1:" + std::to_string(closed));
  offline.triggers.tick();
  EXPECT_TRUE(offline.said.all().empty()) << offline.said.dump();
  EXPECT_TRUE(offline.token.reasons().empty());

  // Without a usable token the service is not asked at all.
  OverrideRig unpaired;
  unpaired.active("t1", "promo", "");
  unpaired.token.token.reset();
  unpaired.triggers.tick();
  EXPECT_TRUE(unpaired.svc.seen(kActivePath).empty());
  EXPECT_TRUE(unpaired.items().empty());
}

TEST(AiOverride, ALayoutThatCannotBePreparedIsPrintedAndTriedAgainNextTick) {
  OverrideRig rig;
  rig.active("t1", "promo", "");
  rig.prepare = [](const std::string&) -> Result<OverridePage> { return fail("layout fetch: connection refused"); };
  rig.triggers.tick();
  rig.clock.advance(1500ms);
  rig.triggers.tick();
  const std::string line = "ai-trigger: prepare override layout error: layout fetch: connection refused";
  EXPECT_EQ(rig.said.all(), (std::vector<std::string>{line, line}));
  EXPECT_EQ(rig.preparations(), 2u);
  EXPECT_TRUE(rig.items().empty());
  EXPECT_FALSE(rig.window.active());
  EXPECT_TRUE(rig.token.reasons().empty());

  rig.prepare = [](const std::string& id) -> Result<OverridePage> { return OverridePage{"/p/" + id + ".html", 10}; };
  rig.triggers.tick();
  ASSERT_EQ(rig.items().size(), 1u);
  EXPECT_TRUE(rig.said.has("ai-trigger: showing override layout promo for 10s"));

  // A rejected token while fetching the layout clears the token as well.
  OverrideRig rejected;
  rejected.active("t1", "promo", "");
  rejected.prepare = [](const std::string&) -> Result<OverridePage> {
    return fail(Error::wrap("layout promo", apiError(401, R"({"error":"revoked"})")));
  };
  rejected.triggers.tick();
  EXPECT_EQ(rejected.token.reasons(), std::vector<std::string>{"ai-trigger layout auth failed"});
  ASSERT_EQ(rejected.said.all().size(), 1u);
  EXPECT_TRUE(rejected.said.all()[0].starts_with("ai-trigger: prepare override layout error: layout promo: api error (401)"))
      << rejected.said.dump();
}

TEST(AiOverride, TheLoopPollsEveryOneAndAHalfSecondsUntilStopped) {
  OverrideRig rig;
  rig.reply(R"({"override":null})");
  Context ctx = Context::background(rig.clock);
  std::jthread loop([&] { rig.triggers.aiTriggerLoop(ctx); });
  ASSERT_TRUE(rig.clock.awaitSleepers(1));
  EXPECT_TRUE(rig.svc.seen(kActivePath).empty());  // the first poll is one period after the start
  for (size_t n = 1; n <= 3; ++n) {
    EXPECT_EQ(rig.clock.awaitPendingWait(), std::optional<Duration>(1500ms));
    rig.clock.advance(1500ms);
    ASSERT_TRUE(ostrel::testing::eventually([&] { return rig.svc.seen(kActivePath).size() == n; }));
  }
  ctx.cancel();
  loop.join();
}

}  // namespace ostrel::vision
