#include <gtest/gtest.h>

#include "platform/system.hpp"
#include "base/files.hpp"
#include "device/health.hpp"
#include "support/fake_service.hpp"
#include "support/process.hpp"
#include "unit/device/device_fixture.hpp"

using namespace ostrel;
using namespace ostrel::testing;
using namespace std::chrono_literals;

TEST(Health, UptimeIsRoundedAndWrittenAsADuration) {
  struct Case {
    Duration up;
    int64_t seconds;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{{0s, 0, "0s"},
                                         {7s, 7, "7s"},
                                         {59500ms, 60, "1m0s"},
                                         {59499ms, 59, "59s"},
                                         {120s, 120, "2m0s"},
                                         {3725s, 3725, "1h2m5s"},
                                         {3600s, 3600, "1h0m0s"},
                                         {100h + 1s, 360001, "100h0m1s"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(roundSeconds(c.up), c.seconds);
    EXPECT_EQ(formatUptime(c.seconds), c.text);
  }
}

TEST(Health, GuardianMarkerIsReadLeniently) {
  TempDir dir("guardian");
  EXPECT_FALSE(playerGuardianHealth(dir.str()).autologonStuck);
  struct Case {
    const char* text;
    bool stuck, reprovision;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"autologonStuck":true,"needsReprovision":true,"updatedAt":"2026-12-01T00:00:00Z"})", true, true},
           {R"({"autologonStuck":false,"needsReprovision":true})", false, true},
           {R"({"autologonStuck":"yes"})", false, false},
           {"{not json", false, false},
           {"[true,true]", false, false},
           {"", false, false}}) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(writeFileAtomic(dir.path() / "guardian-health.json", c.text));
    GuardianHealth g = playerGuardianHealth(dir.str());
    EXPECT_EQ(g.autologonStuck, c.stuck);
    EXPECT_EQ(g.needsReprovision, c.reprovision);
  }
}

namespace {

struct Reporter {
  FakeService service;
  TempDir dir{"health"};
  ApiClient client{service.url(), 5s};
  FakeHost host;
  ManualClock clock;
  DeviceState state{clock.now()};
  FakeMetrics metrics;
  bool ffmpeg = true;
  HealthReporter reporter{client, host, state, metrics, clock,
                          HealthSources{.version = "9.8.7",
                                        .platform = "linux",
                                        .dataFolder = dir.str(),
                                        .ffmpegBin = [this] { return ffmpeg ? std::string("/usr/bin/ffmpeg") : ""; },
                                        .detectorBin = [] { return std::string(); }}};
};

}  // namespace

TEST(Health, PayloadHasExactlyTheTwentyKeysWithTheirTypes) {
  Reporter r;
  r.clock.advance(59500ms);
  r.state.setVolume(33);
  r.state.setScreenPower(false);
  r.state.setTimezone("Europe/Berlin");
  Json p = r.reporter.buildHealthPayload();
  const Json want = {{"version", "9.8.7"},
                     {"ip", "192.168.1.20"},
                     {"ipAddress", "192.168.1.20"},
                     {"uptime", "1m0s"},
                     {"uptimeSeconds", 60},
                     {"networkType", "Ethernet"},
                     {"cpuPercent", 12.3},
                     {"memPercent", 56.8},
                     {"diskPercent", 0.1},
                     {"screenPower", false},
                     {"volume", 33},
                     {"timezone", "Europe/Berlin"},
                     {"resolution", "1920x1080"},
                     {"platform", "linux"},
                     {"arch", "amd64"},
                     {"ffmpeg", true},
                     {"detector", false},
                     {"guardianTaskMissing", false},
                     {"autologonStuck", false},
                     {"needsReprovision", false}};
  EXPECT_EQ(p.size(), 20u);
  EXPECT_EQ(p, want) << p.dump();
  EXPECT_TRUE(p["uptimeSeconds"].is_number_integer());
  EXPECT_TRUE(p["volume"].is_number_integer());

  // Failed measurements keep their keys with the fallbacks.
  r.metrics.cpu.reset();
  r.metrics.mem.reset();
  r.metrics.disk.reset();
  r.metrics.iface = {};
  r.metrics.resolution = "";
  r.ffmpeg = false;
  platform::guardianTaskMissingFlag().store(true);
  ASSERT_TRUE(writeFileAtomic(r.dir.path() / "guardian-health.json", R"({"autologonStuck":true,"needsReprovision":false})"));
  p = r.reporter.buildHealthPayload();
  platform::guardianTaskMissingFlag().store(false);
  EXPECT_EQ(p.size(), 20u);
  EXPECT_TRUE(p["cpuPercent"].is_null());
  EXPECT_TRUE(p["memPercent"].is_null());
  EXPECT_TRUE(p["diskPercent"].is_null());
  EXPECT_EQ(p["ip"], "");
  EXPECT_EQ(p["ipAddress"], "");
  EXPECT_EQ(p["networkType"], "Unknown");
  EXPECT_EQ(p["resolution"], "");
  EXPECT_EQ(p["ffmpeg"], false);
  EXPECT_EQ(p["guardianTaskMissing"], true);
  EXPECT_EQ(p["autologonStuck"], true);
}

TEST(Health, TicksSendWithAUsableTokenAndClearItWhenRefused) {
  Reporter r;
  Context ctx = Context::background(r.clock);
  r.service.script("/api/device/heartbeat", {{200, "{}"}, {500, R"({"error":"x"})"}, {401, "{}"}});
  r.service.script("/player/health", {{200, "{}"}, {403, "{}"}});

  r.reporter.heartbeatTick(ctx);
  auto beats = r.service.seen("/api/device/heartbeat");
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].body, "{}");
  EXPECT_EQ(beats[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(r.host.renewCalls, 1);

  r.reporter.healthTick(ctx);
  auto health = r.service.seen("/player/health");
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(Json::parse(health[0].body).size(), 20u);
  EXPECT_EQ(r.host.renewCalls, 1);  // only the heartbeat renews

  r.reporter.heartbeatTick(ctx);  // 500: printed, token kept
  EXPECT_TRUE(r.host.invalidated.empty());
  r.reporter.healthTick(ctx);  // 403
  EXPECT_EQ(r.host.invalidated, std::vector<std::string>{"health auth failed"});

  // Without a token nothing is sent.
  r.service.clear();
  r.reporter.heartbeatTick(ctx);
  r.reporter.healthTick(ctx);
  EXPECT_TRUE(r.service.seen("/api/device/heartbeat").empty());
  EXPECT_TRUE(r.service.seen("/player/health").empty());

  r.host.token = "tok-2";
  r.reporter.heartbeatTick(ctx);  // 401
  EXPECT_EQ(r.host.invalidated, (std::vector<std::string>{"health auth failed", "heartbeat auth failed"}));
}

TEST(Health, HeartbeatsComeOnePeriodApartAndNoneAtStart) {
  Reporter r;
  r.service.script("/api/device/heartbeat", {{200, "{}"}});
  r.service.script("/player/health", {{200, "{}"}});
  Context root = Context::background(r.clock);
  ServiceGroup group(root);
  group.add(r.reporter.heartbeatService(30s));
  group.add(r.reporter.healthService(60s));
  group.start();
  ASSERT_TRUE(r.clock.awaitSleepers(2));
  EXPECT_TRUE(r.service.seen("/api/device/heartbeat").empty());
  for (int i = 1; i <= 4; ++i) {
    // Both loops back asleep first: one still finishing its tick would
    // leave only the other's wait to be seen.
    ASSERT_TRUE(r.clock.awaitSleepers(2));
    auto wait = r.clock.awaitPendingWait();
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, Duration(30s));
    r.clock.advance(30s);
    ASSERT_TRUE(eventually([&] { return r.service.seen("/api/device/heartbeat").size() == static_cast<size_t>(i); }));
    ASSERT_TRUE(eventually([&] { return r.service.seen("/player/health").size() == static_cast<size_t>(i / 2); }));
  }
  group.stop();
}
