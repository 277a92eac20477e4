// Everything the admin interface shows of one device: heartbeat age and
// online state, the last health report, commands with their reports, logs and
// the latest screenshot.
#include "harness.hpp"

namespace ostrel::service::testing {
namespace {

using std::chrono::seconds;

class DeviceStatusTest : public ServiceTest {
protected:
  void SetUp() override {
    ServiceTest::SetUp();
    start();
    token = pairDevice(kDevice);
  }
  Json status(const std::string& id = kDevice) {
    auto r = admin("GET", "devices/" + pathEscape(id) + "/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  void beat(const std::string& tok) { ASSERT_EQ(post("/api/device/heartbeat", Json::object(), tok).status, 200); }
  void sendLogs(const std::string& text) {
    ASSERT_EQ(post("/player/logs", Json{{"text", text}}, token).status, 200);
  }
  void sendScreenshot(const std::string& jpeg) {
    ASSERT_EQ(post("/player/screenshot", Json{{"imageBase64", base64Encode(jpeg)}, {"contentType", "image/jpeg"}}, token)
                  .status,
              200);
  }
  void report(const std::string& id, const Json& body) {
    auto r = post("/player/commands/" + id + "/report", body, token);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::string queue(const std::string& deviceId, const std::string& type, const Json& payload = Json::object()) {
    auto r = admin("POST", "commands", Json{{"deviceId", deviceId}, {"type", type}, {"payload", payload}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["commands"][0];
  }
  // A device id that needs escaping in a path, so every address the status
  // hands out is tried with one.
  static constexpr const char* kDevice = "lobby screen/1";
  std::string token;
};

// A health payload of the shape the player sends.
Json healthPayload(double cpu) {
  return Json{{"version", "0.2.119"},  {"ip", "10.0.0.4"},      {"ipAddress", "10.0.0.4"}, {"uptime", "1h2m5s"},
              {"uptimeSeconds", 3725}, {"networkType", "Ethernet"}, {"cpuPercent", cpu},   {"memPercent", nullptr},
              {"diskPercent", 41.5},   {"screenPower", true},   {"volume", 50},            {"timezone", "UTC"},
              {"resolution", "1920x1080"}, {"platform", "windows"}, {"arch", "amd64"},     {"ffmpeg", true},
              {"detector", false},     {"guardianTaskMissing", false}, {"autologonStuck", false},
              {"needsReprovision", false}};
}

TEST_F(DeviceStatusTest, OnlineWhileTheLastHeartbeatIsWithinTheWindow) {
  // Other calls are contact, not heartbeats.
  ASSERT_EQ(get("/player/commands", token).status, 200);
  Json never = status();
  EXPECT_TRUE(never["lastHeartbeatAt"].is_null());
  EXPECT_TRUE(never["heartbeatAgeSeconds"].is_null());
  EXPECT_EQ(never["online"], false);
  EXPECT_EQ(never["onlineWindowSeconds"], 90);
  EXPECT_FALSE(never["lastSeenAt"].get<std::string>().empty());

  beat(token);
  std::string beatAt = formatRfc3339Utc(clock.now());
  struct Step {
    int advance, age;
    bool online;
  } steps[] = {{0, 0, true}, {30, 30, true}, {60, 90, true}, {1, 91, false}, {600, 691, false}};
  for (const auto& s : steps) {
    clock.advance(seconds(s.advance));
    Json st = status();
    EXPECT_EQ(st["lastHeartbeatAt"], beatAt) << s.age;
    EXPECT_EQ(st["heartbeatAgeSeconds"], s.age);
    EXPECT_EQ(st["online"], s.online) << s.age;
    // The device list and the device record say the same.
    Json listed = admin("GET", "devices").json()["devices"][0];
    EXPECT_EQ(listed["online"], s.online) << s.age;
    EXPECT_EQ(listed["heartbeatAgeSeconds"], s.age);
    EXPECT_EQ(admin("GET", "devices/" + pathEscape(kDevice)).json()["online"], s.online) << s.age;
  }

  // A clock set back does not give a negative age.
  clock.setNow(clock.now() - std::chrono::hours(2));
  EXPECT_EQ(status()["heartbeatAgeSeconds"], 0);
  EXPECT_EQ(status()["online"], true);
  clock.setNow(clock.now() + std::chrono::hours(2));

  // The window is a setting, and the last heartbeat outlives a restart (the
  // heartbeat itself does not save the state; its record file has it).
  options.onlineWindow = seconds(4000);
  start();
  Json restarted = status();
  EXPECT_EQ(restarted["lastHeartbeatAt"], beatAt);
  EXPECT_EQ(restarted["onlineWindowSeconds"], 4000);
  EXPECT_EQ(restarted["online"], true);
  beat(token);
  EXPECT_EQ(status()["heartbeatAgeSeconds"], 0);
}

TEST_F(DeviceStatusTest, CommandsCarryTheirReportsInOrder) {
  pairDevice("dev-b");
  std::string foreign = queue("dev-b", "REBOOT_DEVICE");
  std::string volume = queue(kDevice, "SET_VOLUME", Json{{"volume", 40}});
  std::string update = queue(kDevice, "update_player");
  EXPECT_TRUE(status()["commands"][0]["reports"].empty());

  report(volume, Json{{"status", "FAILED"}, {"result", {{"volume", 40}}}, {"error", "system commands disabled"}});
  std::vector<std::string> times;
  for (int progress : {10, 35, 100}) {
    clock.advance(seconds(7));
    times.push_back(formatRfc3339Utc(clock.now()));
    report(update, Json{{"status", progress < 100 ? "ACKED" : "COMPLETED"}, {"result", {{"progress", progress}}}});
  }

  Json st = status();
  EXPECT_EQ(st["commandsTotal"], 2);
  const Json& cmds = st["commands"];
  ASSERT_EQ(cmds.size(), 2u);  // dev-b's command is not among them
  // Newest first.
  EXPECT_EQ(cmds[0]["id"], update);
  EXPECT_EQ(cmds[0]["type"], "UPDATE_PLAYER");
  EXPECT_EQ(cmds[0]["status"], "COMPLETED");
  ASSERT_EQ(cmds[0]["reports"].size(), 3u);
  const char* statuses[] = {"ACKED", "ACKED", "COMPLETED"};
  int progress[] = {10, 35, 100};
  for (size_t i = 0; i < 3; ++i) {
    const Json& r = cmds[0]["reports"][i];
    EXPECT_EQ(r["status"], statuses[i]) << i;
    EXPECT_EQ(r["result"]["progress"], progress[i]) << i;
    EXPECT_EQ(r["receivedAt"], times[i]) << i;
    EXPECT_FALSE(r.contains("error")) << i;
  }
  EXPECT_EQ(cmds[1]["id"], volume);
  EXPECT_EQ(cmds[1]["payload"]["volume"], 40);
  EXPECT_TRUE(cmds[1]["payload"]["volume"].is_number());
  EXPECT_EQ(cmds[1]["status"], "FAILED");
  ASSERT_EQ(cmds[1]["reports"].size(), 1u);
  EXPECT_EQ(cmds[1]["reports"][0]["error"], "system commands disabled");
  EXPECT_EQ(cmds[1]["reports"][0]["result"]["volume"], 40);

  Json b = status("dev-b");
  ASSERT_EQ(b["commands"].size(), 1u);
  EXPECT_EQ(b["commands"][0]["id"], foreign);
  EXPECT_EQ(b["commands"][0]["status"], "PENDING");

  // Only the newest commands are listed; the total says how many there are.
  for (int i = 0; i < 55; ++i) queue(kDevice, "SCREENSHOT");
  Json many = status();
  EXPECT_EQ(many["commandsTotal"], 57);
  ASSERT_EQ(many["commands"].size(), 50u);
  EXPECT_EQ(many["commands"][0]["type"], "SCREENSHOT");
  EXPECT_EQ(many["commands"][49]["type"], "SCREENSHOT");
}

TEST_F(DeviceStatusTest, HealthIsTheLastReportAsSentAndOutlivesOtherDevicesReports) {
  EXPECT_TRUE(status()["health"].is_null());
  ASSERT_EQ(post("/player/health", healthPayload(12.5), token).status, 200);
  clock.advance(seconds(60));
  Json last = healthPayload(3.1);
  last["extra"] = Json{{"nested", Json::array({1, "two"})}};  // whatever the device sends is kept
  ASSERT_EQ(post("/player/health", last, token).status, 200);
  std::string at = formatRfc3339Utc(clock.now());

  Json h = status()["health"];
  EXPECT_EQ(h["receivedAt"], at);
  EXPECT_EQ(h["payload"], last);
  EXPECT_TRUE(h["payload"]["memPercent"].is_null());

  // The shared report lists are capped; a busy device pushes this one's
  // report out of them, but not out of its status.
  options.keepRecords = 3;
  start();
  std::string busy = pairDevice("busy");
  for (int i = 0; i < 5; ++i) ASSERT_EQ(post("/player/health", healthPayload(i), busy).status, 200);
  Json listed = admin("GET", "health").json()["health"];
  ASSERT_EQ(listed.size(), 3u);
  for (const auto& r : listed) EXPECT_EQ(r["deviceId"], "busy");
  EXPECT_EQ(status()["health"]["payload"], last);
  EXPECT_EQ(status("busy")["health"]["payload"]["cpuPercent"], 4);
}

TEST_F(DeviceStatusTest, LogsNewestFirstWithLineCountsAndCappedText) {
  EXPECT_TRUE(status()["logs"].empty());
  sendLogs("(no logs captured yet)");
  clock.advance(seconds(1));
  sendLogs("first\nsecond\nthird");
  Json logs = status()["logs"];
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["text"], "first\nsecond\nthird");
  EXPECT_EQ(logs[0]["lines"], 3);
  EXPECT_EQ(logs[0]["truncated"], false);
  EXPECT_EQ(logs[0]["receivedAt"], formatRfc3339Utc(clock.now()));
  EXPECT_EQ(logs[1]["lines"], 1);

  // A long upload: only its end is returned, from a line start, and its
  // multi-byte characters are never cut (the reply is still valid JSON).
  std::string big;
  int lines = 0;
  while (big.size() < 300 * 1024) big += "Zeile " + std::to_string(++lines) + " – grüße\n";
  big += "last line";
  ++lines;
  sendLogs(big);
  auto r = admin("GET", "devices/" + pathEscape(kDevice) + "/status");
  ASSERT_EQ(r.status, 200);
  Json newest = r.json()["logs"][0];
  std::string text = newest["text"];
  EXPECT_EQ(newest["truncated"], true);
  EXPECT_EQ(newest["lines"], lines);
  EXPECT_EQ(newest["bytes"], big.size());
  EXPECT_LE(text.size(), 64u * 1024);
  EXPECT_GT(text.size(), 60u * 1024);
  EXPECT_TRUE(big.ends_with(text));
  EXPECT_TRUE(text.starts_with("Zeile ")) << text.substr(0, 40);
  EXPECT_EQ(big[big.size() - text.size() - 1], '\n');

  // One line longer than the cap is cut inside, on a character boundary.
  std::string oneLine;
  while (oneLine.size() < 100 * 1024) oneLine += "ä";
  oneLine += "z";  // shifts the cut into the middle of an "ä"
  sendLogs(oneLine);
  r = admin("GET", "devices/" + pathEscape(kDevice) + "/status");
  ASSERT_EQ(r.status, 200);
  text = r.json()["logs"][0]["text"];
  EXPECT_TRUE(oneLine.ends_with(text));
  EXPECT_TRUE(text.starts_with("ä"));
  EXPECT_LT(text.size(), 64u * 1024);

  // At most five uploads, the newest.
  for (int i = 1; i <= 6; ++i) sendLogs("upload " + std::to_string(i));
  logs = status()["logs"];
  ASSERT_EQ(logs.size(), 5u);
  EXPECT_EQ(logs[0]["text"], "upload 6");
  EXPECT_EQ(logs[4]["text"], "upload 2");
}

TEST_F(DeviceStatusTest, LatestScreenshotIsServedAsJpeg) {
  const std::string shotPath = "devices/" + pathEscape(kDevice) + "/screenshot";
  EXPECT_TRUE(status()["screenshot"].is_null());
  auto none = admin("GET", shotPath);
  EXPECT_EQ(none.status, 404);
  EXPECT_FALSE(none.json().value("error", "").empty());
  EXPECT_EQ(admin("GET", "devices/ghost/screenshot").status, 404);
  EXPECT_EQ(admin("GET", "devices/ghost/status").status, 404);

  std::string first = std::string("\xff\xd8\xff\xe0", 4) + std::string(300, 'a');
  std::string second = std::string("\xff\xd8\xff\xe0", 4) + std::string(700, 'b');
  sendScreenshot(first);
  clock.advance(seconds(5));
  sendScreenshot(second);

  Json shot = status()["screenshot"];
  EXPECT_EQ(shot["receivedAt"], formatRfc3339Utc(clock.now()));
  EXPECT_EQ(shot["bytes"], second.size());
  EXPECT_EQ(shot["contentType"], "image/jpeg");
  EXPECT_EQ(shot["id"], admin("GET", "screenshots").json()["screenshots"][0]["id"]);
  std::string url = shot["url"];
  EXPECT_EQ(url, "/admin/" + shotPath);
  auto image = call("GET", url);
  ASSERT_EQ(image.status, 200);
  EXPECT_EQ(image.contentType, "image/jpeg");
  EXPECT_EQ(image.body, second);
  EXPECT_EQ(image.header("Cache-Control"), "no-store");

  // A screenshot from another device does not replace this one's.
  std::string other = pairDevice("dev-b");
  ASSERT_EQ(post("/player/screenshot", Json{{"imageBase64", base64Encode(first)}}, other).status, 200);
  EXPECT_EQ(call("GET", url).body, second);
  EXPECT_EQ(admin("GET", "devices/dev-b/screenshot").body, first);

  // A device forgotten and paired again starts without one.
  ASSERT_EQ(admin("DELETE", "devices/dev-b").status, 200);
  pairDevice("dev-b");
  EXPECT_EQ(admin("GET", "devices/dev-b/screenshot").status, 404);
  EXPECT_TRUE(status("dev-b")["screenshot"].is_null());
}

TEST_F(DeviceStatusTest, StatusRoutesNeedTheAdminKey) {
  options.adminKey = "status-key";
  start();
  for (const char* what : {"status", "screenshot"}) {
    std::string path = "devices/" + pathEscape(kDevice) + "/" + what;
    EXPECT_EQ(admin("GET", path).status, 401) << what;
    adminHeaders = {{"X-Admin-Key", "status-key"}};
    EXPECT_NE(admin("GET", path).status, 401) << what;
    adminHeaders.clear();
  }
}

}  // namespace
}  // namespace ostrel::service::testing
