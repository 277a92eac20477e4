#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "config/config_store.hpp"
#include "device/commands.hpp"
#include "support/fake_service.hpp"
#include "support/process.hpp"
#include "unit/device/device_fixture.hpp"

using namespace ostrel;
using namespace ostrel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

Config baseConfig(const std::string& url, bool allowSystem) {
  Config c;
  c.apiBaseUrl = url;
  c.deviceId = "dev-1";
  c.deviceName = "Lobby <east>";
  c.token = "tok-1";
  c.tokenExpiresAt = "2099-01-01T00:00:00Z";
  c.pairingCode = "ABC234";
  c.pairingSecret = "secret";
  c.allowSystemCommands = allowSystem;
  return c;
}

struct Dispatch {
  explicit Dispatch(bool allowSystem = true)
      : config(baseConfig(service.url(), allowSystem), (dir.path() / "config.json").string()) {
    service.script("/player/logs", {{200, "{}"}});
    service.script("/player/screenshot", {{200, "{}"}});
    for (const char* id : {"c1", "c2", "c3"}) service.script(std::string("/player/commands/") + id + "/report", {{200, "{}"}});
  }

  Command cmd(std::string type, Json payload = nullptr, std::string id = "c1") {
    return Command{std::move(id), std::move(type), "PENDING", std::move(payload), ""};
  }
  // Runs one command and answers its report body.
  Json run(const Command& c) {
    service.clear();
    dispatcher.handleCommand("tok-poll", c);
    auto seen = service.seen("/player/commands/" + c.id + "/report");
    if (seen.size() != 1) return nullptr;
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-poll");
    return Json::parse(seen[0].body);
  }

  FakeService service;
  TempDir dir{"dispatch"};
  // Generous: a 4 MiB screenshot crawls through loopback under Wine.
  ApiClient client{service.url(), 60s};
  FakeHost host;
  ConfigStore config;
  ManualClock clock;
  DeviceState state{clock.now()};
  RecordingActions actions;
  ScreenChecks screen{client, host, actions, clock, dir.str(), [] { return std::string("Lobby <east>"); }};
  std::string logs;
  int restarts = 0;
  std::vector<std::string> probed;
  CommandDispatcher dispatcher{CommandDeps{
      .client = client,
      .host = host,
      .config = config,
      .state = state,
      .actions = actions,
      .screen = screen,
      .logSnapshot = [this] { return logs; },
      .restartPlayer = [this] { ++restarts; },
      .probe =
          [this](const std::string& url, std::chrono::milliseconds timeout) {
            probed.push_back(url + " " + std::to_string(timeout.count()));
            return RtspProbeResult{false, true, "RTSP/1.0 401 Unauthorized"};
          },
  }};
};

Json obj() { return Json::object(); }

}  // namespace

// Every row of the table: the report's status, result and error, and what
// reached the machine.
TEST(CommandDispatcher, RowsReportTheirResultsAndTexts) {
  struct Case {
    const char* type;
    Json payload;
    bool allowSystem;
    const char* status;
    Json result;
    const char* error;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"reboot_device", nullptr, false, "COMPLETED", obj(), "", {"reboot"}},
      {"SYNC_TIME", nullptr, true, "COMPLETED", obj(), "", {"sync"}},
      {"SYNC_TIME", nullptr, false, "FAILED", obj(), "system commands disabled", {}},
      {"SET_VOLUME", {{"volume", 33.9}}, true, "COMPLETED", {{"volume", 33}}, "", {"volume 33"}},
      {"SET_VOLUME", {{"volume", "40"}}, true, "COMPLETED", {{"volume", 50}}, "", {"volume 50"}},
      {"SET_VOLUME", {{"volume", 150}}, true, "COMPLETED", {{"volume", 150}}, "", {"volume 100"}},
      {"SET_VOLUME", {{"volume", -5.7}}, true, "COMPLETED", {{"volume", -5}}, "", {"volume 0"}},
      {"SET_VOLUME", {{"volume", 1e300}}, true, "COMPLETED", {{"volume", 9007199254740992LL}}, "", {"volume 100"}},
      {"SET_VOLUME", {{"volume", 33}}, false, "FAILED", {{"volume", 33}}, "system commands disabled", {}},
      {"SCREEN_POWER", nullptr, true, "COMPLETED", {{"power", true}}, "", {"power on"}},
      {"SCREEN_POWER", {{"power", false}}, true, "COMPLETED", {{"power", false}}, "", {"power off"}},
      {"SCREEN_POWER", {{"power", "false"}}, true, "COMPLETED", {{"power", true}}, "", {"power on"}},
      {"SCREEN_POWER", {{"power", false}}, false, "FAILED", {{"power", false}}, "system commands disabled", {}},
      {"SET_TIMEZONE", nullptr, true, "FAILED", obj(), "timezone missing", {}},
      {"SET_TIMEZONE", {{"timezone", 3}}, true, "FAILED", obj(), "timezone missing", {}},
      {"SET_TIMEZONE", {{"timezone", "Europe/Berlin"}}, true, "COMPLETED", {{"timezone", "Europe/Berlin"}}, "",
       {"timezone Europe/Berlin"}},
      {"SET_TIMEZONE", {{"timezone", "Europe/Berlin"}}, false, "FAILED", {{"timezone", "Europe/Berlin"}},
       "system commands disabled", {}},
      {"RESTART_PLAYER", nullptr, false, "COMPLETED", obj(), "", {}},
      {"TEST_RTSP", nullptr, true, "FAILED", obj(), "streamUrl missing", {}},
      {"TEST_RTSP", {{"streamUrl", "rtsp://cam/1"}}, true, "COMPLETED",
       {{"ok", false}, {"authRequired", true}, {"detail", "RTSP/1.0 401 Unauthorized"}}, "", {}},
      {"LIST_CAMERAS", nullptr, false, "COMPLETED", {{"cameras", Json::array()}, {"count", 0}}, "", {"cameras"}},
      {"FOO", nullptr, true, "FAILED", obj(), "unsupported command", {}},
      {"UPDATE_PLAYER", nullptr, true, "FAILED", obj(), "unsupported command", {}},
      {"CAMERA_SNAPSHOT", {{"cameraId", "c"}, {"streamUrl", "rtsp://x/"}}, true, "FAILED", obj(),
       "unsupported command", {}},
      {"REMOTE_SUPPORT_START", nullptr, true, "FAILED", obj(), "unsupported command", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.payload.dump() + (c.allowSystem ? " allowed" : " guarded"));
    Dispatch d(c.allowSystem);
    Json report = d.run(d.cmd(c.type, c.payload));
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report.value("status", ""), c.status);
    EXPECT_EQ(report.value("result", Json()), c.result);
    if (*c.error) EXPECT_EQ(report.value("error", ""), c.error);
    else EXPECT_FALSE(report.contains("error"));
    EXPECT_EQ(d.actions.seen(), c.calls);
  }
}

TEST(CommandDispatcher, DeviceStateFollowsOnlySuccessfulActions) {
  Dispatch d;
  d.run(d.cmd("SET_VOLUME", {{"volume", 150}}));
  d.run(d.cmd("SCREEN_POWER", {{"power", false}}));
  d.run(d.cmd("SET_TIMEZONE", {{"timezone", "Europe/Berlin"}}));
  auto st = d.state.snapshot();
  EXPECT_EQ(st.volume, 150);  // as requested, not as applied
  EXPECT_FALSE(st.screenPower);
  EXPECT_EQ(st.timezone, "Europe/Berlin");

  // A failing tool: the report carries its text, the state stays.
  d.actions.failWith = "exit status 1: no such sink";
  Json r = d.run(d.cmd("SET_VOLUME", {{"volume", 10}}));
  EXPECT_EQ(r["status"], "FAILED");
  EXPECT_EQ(r["error"], "exit status 1: no such sink");
  EXPECT_EQ(r["result"], Json({{"volume", 10}}));
  d.run(d.cmd("SET_TIMEZONE", {{"timezone", "Mars/Olympus"}}));
  EXPECT_EQ(d.state.snapshot().volume, 150);
  EXPECT_EQ(d.state.snapshot().timezone, "Europe/Berlin");

  // With system commands off nothing runs and nothing changes; the volume
  // missing from the payload is the current one.
  Dispatch off(false);
  Json g = off.run(off.cmd("SET_VOLUME", {{"volume", "40"}}));
  EXPECT_EQ(g["result"], Json({{"volume", 50}}));
  EXPECT_EQ(off.state.snapshot().volume, 50);
}

TEST(CommandDispatcher, EmptyIdIsNeitherRunNorReported) {
  Dispatch d;
  d.service.clear();
  d.dispatcher.handleCommand("tok-poll", d.cmd("REBOOT_DEVICE", nullptr, ""));
  EXPECT_TRUE(d.actions.seen().empty());
  std::lock_guard lk(d.service.mu);
  EXPECT_TRUE(d.service.requests.empty());
}

TEST(CommandDispatcher, TestContentClampsTheWindowAndReportsTheRequest) {
  struct Case {
    Json payload;
    int64_t reported;
    int64_t shown;
  };
  for (const auto& c : std::vector<Case>{{{{"durationSeconds", 1000}}, 1000, 300},
                                         {{{"durationSeconds", 1}}, 1, 3},
                                         {{{"durationSeconds", 7.9}}, 7, 7},
                                         {nullptr, 20, 20},
                                         {{{"durationSeconds", "9"}}, 20, 20}}) {
    SCOPED_TRACE(c.payload.dump());
    Dispatch d;
    Json r = d.run(d.cmd("test_content", c.payload));
    EXPECT_EQ(r["status"], "COMPLETED");
    EXPECT_EQ(r["result"], Json({{"durationSeconds", c.reported}}));
    ASSERT_EQ(d.host.takeovers.size(), 1u);
    EXPECT_EQ(d.host.takeovers[0].seconds, c.shown);
    EXPECT_EQ(d.host.takeovers[0].until, d.clock.now() + std::chrono::seconds(c.shown));
    EXPECT_EQ(d.host.takeovers[0].id, "test-content");
    EXPECT_TRUE(fs::exists(d.dir.path() / "test-content.html"));
  }

  // A page that cannot be written: failed, empty result, the screen untouched.
  Dispatch d;
  fs::create_directories(d.dir.path() / "test-content.html" / "blocker");
  Json r = d.run(d.cmd("TEST_CONTENT", {{"durationSeconds", 30}}));
  EXPECT_EQ(r["status"], "FAILED");
  EXPECT_EQ(r["result"], obj());
  EXPECT_FALSE(r.value("error", "").empty());
  EXPECT_TRUE(d.host.takeovers.empty());
}

TEST(CommandDispatcher, LogsAreUploadedWithTheirLineCount) {
  struct Case {
    std::string logs;
    std::string sent;
    int lines;
  };
  for (const auto& c : std::vector<Case>{{"", "(no logs captured yet)", 0},
                                         {"one\ntwo\n", "one\ntwo\n", 2},
                                         {"one\ntwo", "one\ntwo", 2},
                                         {"\n", "\n", 1}}) {
    Dispatch d;
    d.logs = c.logs;
    Json r = d.run(d.cmd("GET_LOGS"));
    EXPECT_EQ(r["status"], "COMPLETED");
    EXPECT_EQ(r["result"], Json({{"uploaded", true}, {"lines", c.lines}}));
    auto sent = d.service.seen("/player/logs");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Json::parse(sent[0].body), Json({{"text", c.sent}}));
  }
  Dispatch d;
  d.service.script("/player/logs", {{500, R"({"error":"disk full"})"}});
  Json r = d.run(d.cmd("GET_LOGS"));
  EXPECT_EQ(r["status"], "FAILED");
  EXPECT_EQ(r["result"], obj());
  EXPECT_NE(r.value("error", "").find("500"), std::string::npos) << r.dump();
}

TEST(CommandDispatcher, ClearCacheCountsWhatItRemoved) {
  Dispatch d;
  Json r = d.run(d.cmd("CLEAR_CACHE"));
  EXPECT_EQ(r["status"], "COMPLETED");
  EXPECT_EQ(r["result"], Json({{"removedFiles", 0}}));

  for (int i = 0; i < 5; ++i) put(d.dir.path() / "media" / ("m" + std::to_string(i)), "x");
  put(d.dir.path() / "layouts" / "L1" / "index.html", "x");
  put(d.dir.path() / "layouts" / "L2.json", "x");
  put(d.dir.path() / "playlist-cache.json", "{}");
  put(d.dir.path() / "playlist.json", "{}");
  r = d.run(d.cmd("CLEAR_CACHE"));
  EXPECT_EQ(r["result"], Json({{"removedFiles", 8}}));
  EXPECT_TRUE(fs::is_directory(d.dir.path() / "media"));
  EXPECT_TRUE(fs::is_empty(d.dir.path() / "media"));
  EXPECT_TRUE(fs::is_empty(d.dir.path() / "layouts"));
  EXPECT_FALSE(fs::exists(d.dir.path() / "playlist-cache.json"));
  // The shell state is not content: the screen keeps its page.
  EXPECT_TRUE(fs::exists(d.dir.path() / "playlist.json"));
}

TEST(CommandDispatcher, CamerasAreListedInOrder) {
  Dispatch d;
  d.actions.cameras = {{"", "Front door"}, {"/dev/video2", "Till"}};
  Json r = d.run(d.cmd("LIST_CAMERAS"));
  EXPECT_EQ(r["result"]["count"], 2);
  EXPECT_EQ(r["result"]["cameras"], Json::parse(R"([{"name":"Front door"},{"path":"/dev/video2","name":"Till"}])"));
}

TEST(CommandDispatcher, ScreenshotIsUploadedAndRemoved) {
  Dispatch d;
  Json r = d.run(d.cmd("SCREENSHOT"));
  EXPECT_EQ(r["status"], "COMPLETED");
  EXPECT_EQ(r["result"], Json({{"uploaded", true}, {"detail", "9 bytes uploaded"}}));
  auto sent = d.service.seen("/player/screenshot");
  ASSERT_EQ(sent.size(), 1u);
  Json body = Json::parse(sent[0].body);
  EXPECT_EQ(body["contentType"], "image/jpeg");
  EXPECT_EQ(base64Decode(body["imageBase64"].get<std::string>()), d.actions.shotBytes);
  EXPECT_FALSE(fs::exists(d.dir.path() / "screenshot.jpg"));

  // Over 4 MiB: refused, not sent, not left behind.
  d.actions.shotBytes.assign(4194305, 'j');
  r = d.run(d.cmd("SCREENSHOT"));
  EXPECT_EQ(r["status"], "FAILED");
  EXPECT_EQ(r["error"], "screenshot too large (4194305 bytes)");
  EXPECT_EQ(r["result"], obj());
  EXPECT_TRUE(d.service.seen("/player/screenshot").empty());
  EXPECT_FALSE(fs::exists(d.dir.path() / "screenshot.jpg"));

  // Exactly 4 MiB still goes.
  d.actions.shotBytes.assign(4194304, 'j');
  r = d.run(d.cmd("SCREENSHOT"));
  EXPECT_EQ(r["status"], "COMPLETED");

  // A capture error is the command's error; an upload error likewise, and
  // the file is gone either way.
  d.actions.failWith = "screenshot: ffmpeg was not found";
  r = d.run(d.cmd("SCREENSHOT"));
  EXPECT_EQ(r["error"], "screenshot: ffmpeg was not found");
  d.actions.failWith.clear();
  d.service.script("/player/screenshot", {{413, R"({"error":"too big"})"}});
  r = d.run(d.cmd("SCREENSHOT"));
  EXPECT_EQ(r["status"], "FAILED");
  EXPECT_FALSE(fs::exists(d.dir.path() / "screenshot.jpg"));
}

TEST(CommandDispatcher, RePairClearsTheTokenAndPairingButReportsWithThePollToken) {
  Dispatch d;
  Json r = d.run(d.cmd("RE_PAIR"));
  EXPECT_EQ(r["status"], "COMPLETED");
  EXPECT_EQ(r["result"], Json({{"repairing", true}}));
  Config c = d.config.snapshot();
  EXPECT_EQ(c.token, "");
  EXPECT_EQ(c.tokenExpiresAt, "");
  EXPECT_EQ(c.pairingCode, "");
  EXPECT_EQ(c.pairingSecret, "");
  EXPECT_EQ(c.deviceId, "dev-1");
  auto saved = readFile(d.dir.path() / "config.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->find("tok-1"), std::string::npos);
}

TEST(CommandDispatcher, RestartIsReportedBeforeTheRelaunch) {
  Dispatch d;
  Json r = d.run(d.cmd("RESTART_PLAYER"));
  EXPECT_EQ(r["status"], "COMPLETED");
  EXPECT_EQ(d.restarts, 1);
}

TEST(CommandDispatcher, ReportFailures) {
  // Unauthorised: the token goes, and a job waiting for the report is dropped.
  Dispatch d;
  int after = 0;
  d.dispatcher.setHandler("later", [&](CommandCall&) { d.dispatcher.afterReport([&] { ++after; }); });
  d.service.script("/player/commands/c1/report", {{401, "{}"}});
  d.dispatcher.handleCommand("tok-poll", d.cmd("LATER"));
  EXPECT_EQ(d.host.invalidated, std::vector<std::string>{"command report auth failed"});
  EXPECT_EQ(after, 0);
  // Another failure is printed and the job still runs.
  d.service.script("/player/commands/c1/report", {{500, "{}"}});
  d.dispatcher.handleCommand("tok-poll", d.cmd("LATER"));
  EXPECT_EQ(after, 1);
  EXPECT_EQ(d.host.invalidated.size(), 1u);
}

TEST(CommandDispatcher, ARowAsksThroughItsCallForAJobAfterItsReport) {
  Dispatch d;
  std::vector<size_t> reportsSeenByJob;
  d.dispatcher.setHandler("later", [&](CommandCall& c) {
    c.result["queued"] = true;
    c.afterReport = [&] { reportsSeenByJob.push_back(d.service.seen("/player/commands/c1/report").size()); };
  });
  Json r = d.run(d.cmd("LATER"));
  EXPECT_EQ(r["status"], "COMPLETED");
  EXPECT_EQ(r["result"]["queued"], true);
  // The job ran once, with the report already out.
  EXPECT_EQ(reportsSeenByJob, std::vector<size_t>{1});
  // A command of another row does not run the job again.
  EXPECT_EQ(d.run(d.cmd("RESTART_PLAYER"))["status"], "COMPLETED");
  EXPECT_EQ(reportsSeenByJob.size(), 1u);
  // Refused as unauthorised: the job is dropped.
  d.service.script("/player/commands/c1/report", {{401, "{}"}});
  d.dispatcher.handleCommand("tok-poll", d.cmd("LATER"));
  EXPECT_EQ(reportsSeenByJob.size(), 1u);
}

TEST(CommandDispatcher, AThrowingRowIsReportedFailed) {
  Dispatch d;
  d.dispatcher.setHandler("BOOM", [](CommandCall&) -> void { throw std::runtime_error("bad payload"); });
  Json r = d.run(d.cmd("boom"));
  EXPECT_EQ(r["status"], "FAILED");
  EXPECT_EQ(r["error"], "bad payload");
}

TEST(CommandDispatcher, PollRunsCommandsInOrderAndHandlesErrors) {
  Dispatch d;
  d.service.script("/player/commands",
                   {{200, R"({"playerId":"p","commands":[
                       {"id":"c1","type":"SCREEN_POWER","payload":{"power":false}},
                       {"id":"","type":"REBOOT_DEVICE"},
                       {"id":"c2","type":"sync_time","payload":null},
                       {"id":"c3","type":"SET_VOLUME","payload":{"volume":70}}]})"},
                    {500, R"({"error":"down"})"},
                    {401, "{}"}});
  Context ctx = Context::background(d.clock);
  d.dispatcher.tick(ctx);
  EXPECT_EQ(d.actions.seen(), (std::vector<std::string>{"power off", "sync", "volume 70"}));
  EXPECT_EQ(d.service.seen("/player/commands")[0].header("Authorization"), "Bearer tok-1");
  // A failed poll runs nothing; an unauthorised one clears the token.
  d.dispatcher.tick(ctx);
  EXPECT_EQ(d.actions.seen().size(), 3u);
  EXPECT_TRUE(d.host.invalidated.empty());
  d.dispatcher.tick(ctx);
  EXPECT_EQ(d.host.invalidated, std::vector<std::string>{"command poll auth failed"});
  // Without a token the tick polls nothing.
  d.service.clear();
  d.dispatcher.tick(ctx);
  EXPECT_TRUE(d.service.seen("/player/commands").empty());
  EXPECT_EQ(d.host.ensureCalls, 4);
}

TEST(CommandDispatcher, LoopPollsOnePeriodAfterStartNotBefore) {
  Dispatch d;
  d.service.script("/player/commands", {{200, R"({"playerId":"p","commands":[]})"}});
  Context root = Context::background(d.clock);
  ServiceGroup group(root);
  group.add(d.dispatcher.service(10s));
  group.start();
  auto wait = d.clock.awaitPendingWait();
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, Duration(10s));
  EXPECT_TRUE(d.service.seen("/player/commands").empty());
  d.clock.advance(10s);
  ASSERT_TRUE(eventually([&] { return d.service.seen("/player/commands").size() == 1; }));
  group.stop();
}

TEST(CommandDispatcher, CameraSnapshotNeedsACameraAndAStreamOrDeviceThenReportsTheCapture) {
  Dispatch d;
  std::vector<std::string> asked;
  Result<std::string> answer = std::string("48211 bytes uploaded");
  CommandDispatcher withCameras{CommandDeps{
      .client = d.client,
      .host = d.host,
      .config = d.config,
      .state = d.state,
      .actions = d.actions,
      .screen = d.screen,
      .cameraSnapshot =
          [&](const std::string& token, const std::string& id, const std::string& url, const std::string& device) {
            asked.push_back(token + "|" + id + "|" + url + "|" + device);
            return answer;
          },
  }};
  auto run = [&](Json payload) {
    d.service.clear();
    withCameras.handleCommand("tok-poll", d.cmd("CAMERA_SNAPSHOT", std::move(payload)));
    auto seen = d.service.seen("/player/commands/c1/report");
    return seen.size() == 1 ? Json::parse(seen[0].body) : Json();
  };
  const std::string needs = "cameraId and a streamUrl or deviceName required";
  for (const Json& p : {Json(nullptr), Json{{"streamUrl", "rtsp://x/"}}, Json{{"cameraId", "c"}},
                        Json{{"cameraId", "c"}, {"streamUrl", ""}, {"deviceName", ""}},
                        Json{{"cameraId", 5}, {"deviceName", "Cam"}}}) {
    Json r = run(p);
    EXPECT_EQ(r.value("status", ""), "FAILED") << p.dump();
    EXPECT_EQ(r.value("error", ""), needs) << p.dump();
    EXPECT_EQ(r.value("result", Json()), obj()) << p.dump();
  }
  EXPECT_TRUE(asked.empty());

  Json ok = run({{"cameraId", "door"}, {"deviceName", "USB Camera"}});
  EXPECT_EQ(ok.value("status", ""), "COMPLETED");
  EXPECT_EQ(ok.value("result", Json()), Json({{"uploaded", true}, {"detail", "48211 bytes uploaded"}}));
  EXPECT_EQ(asked, std::vector<std::string>{"tok-poll|door||USB Camera"});

  answer = fail("no frame produced");
  Json failed = run({{"cameraId", "door"}, {"streamUrl", "rtsp://cam/1"}, {"deviceName", "USB Camera"}});
  EXPECT_EQ(failed.value("status", ""), "FAILED");
  EXPECT_EQ(failed.value("error", ""), "no frame produced");
  EXPECT_EQ(failed.value("result", Json()), obj());
  EXPECT_EQ(asked.back(), "tok-poll|door|rtsp://cam/1|USB Camera");
}
