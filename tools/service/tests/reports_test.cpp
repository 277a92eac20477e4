#include "harness.hpp"

namespace ostrel::service::testing {
namespace {

class ReportsTest : public ServiceTest {
protected:
  void SetUp() override {
    ServiceTest::SetUp();
    start();
    token = pairDevice("dev-a");
  }
  size_t fileLines(const std::string& kind) {
    auto text = readFile(options.dataDir / (kind + ".jsonl"));
    return text ? static_cast<size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
  }
  std::string token;
};

TEST_F(ReportsTest, EveryReportIsKeptListedAndAppended) {
  std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + std::string(500, 'j');
  ASSERT_EQ(post("/api/device/heartbeat", Json::object(), token).status, 200);
  ASSERT_EQ(post("/player/health", Json{{"version", "0.3.1"}, {"cpuPercent", 12.5}, {"ip", "10.0.0.4"}}, token).status, 200);
  ASSERT_EQ(post("/player/playback",
                 Json{{"layoutId", "welcome"}, {"source", "PLAYLIST"}, {"durationSeconds", 22}, {"startedAt", "2026-03-01T08:59:38Z"}},
                 token).status, 200);
  ASSERT_EQ(post("/player/logs", Json{{"text", "line one\nline two"}}, token).status, 200);
  ASSERT_EQ(post("/player/screenshot", Json{{"imageBase64", base64Encode(jpeg)}, {"contentType", "image/jpeg"}}, token).status, 200);
  ASSERT_EQ(post("/player/camera-snapshot", Json{{"cameraId", "cam-1"}, {"imageBase64", base64Encode(jpeg)}}, token).status, 200);

  struct Expect {
    std::string kind, key;
    Json value;
  } expects[] = {
      {"heartbeats", "address", "127.0.0.1"},
      {"health", "version", "0.3.1"},
      {"playback", "durationSeconds", 22},
      {"logs", "lines", 2},
      {"screenshots", "bytes", jpeg.size()},
      {"camera-snapshots", "cameraId", "cam-1"},
  };
  for (const auto& e : expects) {
    auto list = admin("GET", e.kind);
    ASSERT_EQ(list.status, 200) << e.kind;
    const Json all = list.json();
    const Json& records = all[e.kind];
    ASSERT_EQ(records.size(), 1u) << e.kind;
    EXPECT_EQ(records[0]["deviceId"], "dev-a") << e.kind;
    EXPECT_EQ(records[0]["receivedAt"], formatRfc3339Utc(clock.now())) << e.kind;
    EXPECT_EQ(records[0]["data"][e.key], e.value) << e.kind;
    EXPECT_EQ(fileLines(e.kind), 1u) << e.kind;
    EXPECT_EQ(admin("GET", e.kind + "?deviceId=other").json()[e.kind].size(), 0u) << e.kind;
  }
  EXPECT_EQ(admin("GET", "devices/dev-a").json()["lastVersion"], "0.3.1");

  // The picture comes back byte for byte.
  std::string shotId = admin("GET", "screenshots").json()["screenshots"][0]["id"];
  auto image = admin("GET", "screenshots/" + shotId);
  ASSERT_EQ(image.status, 200);
  EXPECT_EQ(image.contentType, "image/jpeg");
  EXPECT_EQ(image.body, jpeg);
  EXPECT_EQ(admin("GET", "screenshots/shot-999").status, 404);

  // Records are read back after a restart.
  start();
  EXPECT_EQ(admin("GET", "playback").json()["playback"].size(), 1u);
  EXPECT_EQ(admin("GET", "playback").json()["playback"][0]["data"]["layoutId"], "welcome");
}

TEST_F(ReportsTest, BadReportsAre400AndKeepNothing) {
  struct Case {
    std::string name, path, body;
  } cases[] = {
      {"playback without startedAt", "/player/playback", R"({"source":"PLAYLIST","durationSeconds":3})"},
      {"playback with a bad time", "/player/playback", R"({"source":"PLAYLIST","durationSeconds":3,"startedAt":"yesterday"})"},
      {"playback duration as text", "/player/playback", R"({"source":"PLAYLIST","durationSeconds":"3","startedAt":"2026-03-01T09:00:00Z"})"},
      {"playback negative duration", "/player/playback", R"({"source":"PLAYLIST","durationSeconds":-1,"startedAt":"2026-03-01T09:00:00Z"})"},
      {"playback without source", "/player/playback", R"({"durationSeconds":3,"startedAt":"2026-03-01T09:00:00Z"})"},
      {"logs without text", "/player/logs", R"({"lines":3})"},
      {"logs text a number", "/player/logs", R"({"text":3})"},
      {"screenshot bad base64", "/player/screenshot", R"({"imageBase64":"***","contentType":"image/jpeg"})"},
      {"screenshot not an image", "/player/screenshot", R"({"imageBase64":"AAEC","contentType":"text/html"})"},
      {"screenshot empty", "/player/screenshot", R"({"imageBase64":""})"},
      {"snapshot without camera", "/player/camera-snapshot", R"({"imageBase64":"AAEC"})"},
      {"health body a list", "/player/health", R"([1,2])"},
      {"health body not JSON", "/player/health", R"({"version":)"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", c.path, c.body, bearer(token));
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_FALSE(r.json().value("error", "").empty()) << c.name;
  }
  for (const char* kind : {"playback", "logs", "screenshots", "camera-snapshots", "health"})
    EXPECT_EQ(admin("GET", kind).json()[kind].size(), 0u) << kind;
}

TEST_F(ReportsTest, CommandsAreListedUntilReportedAndKeepTheirReports) {
  std::string other = pairDevice("dev-b");
  auto q = admin("POST", "commands", Json{{"deviceId", "dev-a"}, {"type", "set_volume"}, {"payload", {{"volume", 40}}}});
  ASSERT_EQ(q.status, 200) << q.body;
  std::string id = q.json()["commands"][0];

  Json polled = get("/player/commands", token).json();
  EXPECT_EQ(polled["playerId"], "dev-a");
  ASSERT_EQ(polled["commands"].size(), 1u);
  const Json& c = polled["commands"][0];
  EXPECT_EQ(c["id"], id);
  EXPECT_EQ(c["type"], "SET_VOLUME");
  EXPECT_EQ(c["status"], "PENDING");
  EXPECT_EQ(c["payload"]["volume"], 40);
  EXPECT_EQ(c["createdAt"], formatRfc3339Utc(clock.now()));
  EXPECT_EQ(get("/player/commands", other).json()["commands"].size(), 0u);

  // Another device cannot report it; malformed reports are refused.
  EXPECT_EQ(post("/player/commands/" + id + "/report", Json{{"status", "COMPLETED"}}, other).status, 404);
  EXPECT_EQ(post("/player/commands/" + id + "/report", Json{{"status", "DONE"}}, token).status, 400);
  EXPECT_EQ(post("/player/commands/" + id + "/report", Json{{"status", "FAILED"}, {"result", "x"}}, token).status, 400);
  EXPECT_EQ(get("/player/commands", token).json()["commands"].size(), 1u);

  ASSERT_EQ(post("/player/commands/" + id + "/report",
                 Json{{"status", "FAILED"}, {"result", {{"volume", 40}}}, {"error", "system commands disabled"}}, token)
                .status,
            200);
  EXPECT_EQ(get("/player/commands", token).json()["commands"].size(), 0u);
  Json stored = admin("GET", "commands/" + id).json();
  EXPECT_EQ(stored["status"], "FAILED");
  ASSERT_EQ(stored["reports"].size(), 1u);
  EXPECT_EQ(stored["reports"][0]["error"], "system commands disabled");
  EXPECT_EQ(stored["reports"][0]["result"]["volume"], 40);
  EXPECT_EQ(admin("GET", "command-reports").json()["command-reports"][0]["data"]["type"], "SET_VOLUME");
  EXPECT_EQ(post("/player/commands/nope/report", Json{{"status", "COMPLETED"}}, token).status, 404);
}

TEST_F(ReportsTest, ACompletedRePairRetiresTheTokensSoTheScreenCanPairAgain) {
  // Before: a second pairing of a screen with a live token is refused.
  EXPECT_EQ(post("/api/pair/request", Json{{"deviceId", "dev-a"}, {"deviceName", "A"}}).status, 409);
  // A failed re-pair changes nothing.
  std::string failed = admin("POST", "commands", Json{{"deviceId", "dev-a"}, {"type", "RE_PAIR"}}).json()["commands"][0];
  ASSERT_EQ(post("/player/commands/" + failed + "/report", Json{{"status", "FAILED"}, {"error", "x"}}, token).status, 200);
  EXPECT_EQ(get("/player/commands", token).status, 200);

  std::string id = admin("POST", "commands", Json{{"deviceId", "dev-a"}, {"type", "re_pair"}}).json()["commands"][0];
  ASSERT_EQ(post("/player/commands/" + id + "/report",
                 Json{{"status", "COMPLETED"}, {"result", {{"repairing", true}}}}, token)
                .status,
            200);
  // The old token is done with, and the screen's new request is taken.
  EXPECT_EQ(get("/player/commands", token).status, 401);
  std::string again = pairDevice("dev-a");
  EXPECT_FALSE(again.empty());
  EXPECT_EQ(get("/player/commands", again).status, 200);
}

TEST_F(ReportsTest, CommandsForAllDevicesAndCancellation) {
  std::string other = pairDevice("dev-b");
  auto q = admin("POST", "commands", Json{{"all", true}, {"type", "SCREENSHOT"}});
  ASSERT_EQ(q.status, 200);
  EXPECT_EQ(q.json()["commands"].size(), 2u);
  EXPECT_EQ(get("/player/commands", token).json()["commands"].size(), 1u);
  std::string id = get("/player/commands", other).json()["commands"][0]["id"];
  ASSERT_EQ(admin("DELETE", "commands/" + id).status, 200);
  EXPECT_EQ(get("/player/commands", other).json()["commands"].size(), 0u);

  // An ACKED report takes the command off the list: it is in hand.
  std::string mine = get("/player/commands", token).json()["commands"][0]["id"];
  ASSERT_EQ(post("/player/commands/" + mine + "/report", Json{{"status", "ACKED"}, {"result", {{"progress", 10}}}}, token).status, 200);
  EXPECT_EQ(get("/player/commands", token).json()["commands"].size(), 0u);
  EXPECT_EQ(admin("DELETE", "commands/" + mine).status, 409);

  struct Case {
    std::string name;
    Json body;
    long status;
  } cases[] = {
      {"no type", Json{{"deviceId", "dev-a"}}, 400},
      {"no device", Json{{"type", "REBOOT_DEVICE"}}, 400},
      {"unknown device", Json{{"deviceId", "ghost"}, {"type", "REBOOT_DEVICE"}}, 404},
      {"payload a list", Json{{"deviceId", "dev-a"}, {"type", "X"}, {"payload", {1, 2}}}, 400},
  };
  for (const auto& c : cases) EXPECT_EQ(admin("POST", "commands", c.body).status, c.status) << c.name;
}

TEST_F(ReportsTest, ManifestOverrideAndCamerasDefaultAndSettable) {
  Json m = get("/player/update/manifest?current=0.2.0&platform=windows-amd64", token).json();
  EXPECT_EQ(m["updateAvailable"], false);
  EXPECT_EQ(m["latestVersion"], "0.2.0");
  for (const char* k : {"version", "url", "sha256", "signature", "notes"}) EXPECT_TRUE(m[k].is_string()) << k;
  Json manifest{{"updateAvailable", true}, {"version", "0.3.0"}, {"url", "http://x/p.exe"}, {"mandatory", false}};
  ASSERT_EQ(admin("PUT", "update-manifest", manifest).status, 200);
  EXPECT_EQ(get("/player/update/manifest?current=0.2.0&platform=windows-amd64", token).json(), manifest);
  EXPECT_EQ(admin("PUT", "update-manifest", Json{{"updateAvailable", "yes"}}).status, 400);

  EXPECT_EQ(get("/player/ai-triggers/active", token).body, R"({"override":null})");
  ASSERT_EQ(admin("PUT", "ai-override", Json{{"layoutId", "welcome"}, {"triggerId", "t1"}, {"durationSeconds", 30}}).status, 200);
  Json o = get("/player/ai-triggers/active", token).json()["override"];
  EXPECT_EQ(o["triggerId"], "t1");
  EXPECT_EQ(o["layoutId"], "welcome");
  EXPECT_EQ(o["expiresAt"], formatRfc3339Utc(clock.now() + std::chrono::seconds(30)));
  clock.advance(std::chrono::seconds(30));
  EXPECT_TRUE(get("/player/ai-triggers/active", token).json()["override"].is_null());
  EXPECT_EQ(admin("PUT", "ai-override", Json{{"layoutId", "ghost"}}).status, 400);

  EXPECT_EQ(get("/player/cameras", token).body, R"({"cameras":[]})");
  Json cams = Json::array({Json{{"id", "c1"}, {"name", "Door"}, {"source", "rtsp"}, {"streamUrl", "rtsp://10.0.0.9/1"}}});
  ASSERT_EQ(admin("PUT", "cameras", Json{{"deviceId", "dev-a"}, {"cameras", cams}}).status, 200);
  EXPECT_EQ(get("/player/cameras", token).json()["cameras"], cams);
  EXPECT_EQ(admin("PUT", "cameras", Json{{"cameras", {{{"name", "no id"}}}}}).status, 400);
}

TEST_F(ReportsTest, PeopleCountsKeepTheNewestPerCamera) {
  EXPECT_EQ(admin("GET", "vision-counts").body, R"({"counts":[]})");
  auto post1 = post("/player/vision/counts", Json{{"cameraId", "door"}, {"count", 2}, {"at", "2026-03-01T09:00:00Z"}}, token);
  ASSERT_EQ(post1.status, 200) << post1.body;
  ASSERT_EQ(post("/player/vision/counts", Json{{"cameraId", "door"}, {"count", 5}, {"at", "2026-03-01T09:00:10Z"}}, token).status, 200);
  ASSERT_EQ(post("/player/vision/counts", Json{{"cameraId", "lobby"}, {"count", 0}}, token).status, 200);
  Json counts = admin("GET", "vision-counts?deviceId=dev-a").json()["counts"];
  ASSERT_EQ(counts.size(), 2u) << counts.dump();
  EXPECT_EQ(counts[0]["cameraId"], "door");
  EXPECT_EQ(counts[0]["count"], 5);
  EXPECT_EQ(counts[0]["at"], "2026-03-01T09:00:10Z");
  EXPECT_EQ(counts[0]["deviceId"], "dev-a");
  EXPECT_EQ(counts[1]["cameraId"], "lobby");
  EXPECT_EQ(counts[1]["at"], counts[1]["receivedAt"]);  // no time sent: the time received
  EXPECT_EQ(admin("GET", "vision-counts?deviceId=dev-b").json()["counts"], Json::array());
  // What is not a count is refused and changes nothing.
  for (const Json& bad : {Json{{"count", 1}}, Json{{"cameraId", "door"}}, Json{{"cameraId", "door"}, {"count", -1}},
                          Json{{"cameraId", "door"}, {"count", "7"}}, Json{{"cameraId", "door"}, {"count", 1}, {"at", 5}}})
    EXPECT_EQ(post("/player/vision/counts", bad, token).status, 400) << bad.dump();
  EXPECT_EQ(admin("GET", "vision-counts").json()["counts"][0]["count"], 5);
}

TEST_F(ReportsTest, RemoteSupportSessionsAnswerTokenAndFailure) {
  auto s = admin("POST", "remote-support", Json{{"deviceId", "dev-a"}, {"ttlSeconds", 600}});
  ASSERT_EQ(s.status, 200) << s.body;
  std::string sid = s.json()["sessionId"];
  Json cmd = get("/player/commands", token).json()["commands"][0];
  EXPECT_EQ(cmd["type"], "REMOTE_SUPPORT_START");
  EXPECT_EQ(cmd["payload"]["sessionId"], sid);
  EXPECT_EQ(cmd["payload"]["expiresAt"], formatRfc3339Utc(clock.now() + std::chrono::seconds(600)));

  auto t = post("/player/remote-support/" + pathEscape(sid) + "/token", Json::object(), token);
  ASSERT_EQ(t.status, 200);
  EXPECT_FALSE(t.json()["playerToken"].get<std::string>().empty());
  EXPECT_EQ(t.json()["expiresAt"], cmd["payload"]["expiresAt"]);
  // Session ids arrive escaped as one path segment.
  EXPECT_EQ(post("/player/remote-support/" + pathEscape("a b/c") + "/token", Json::object(), token).status, 404);

  ASSERT_EQ(post("/player/remote-support/" + sid + "/failure", Json{{"reason", "ffmpeg missing"}}, token).status, 200);
  EXPECT_EQ(admin("GET", "remote-support").json()["sessions"][0]["failure"], "ffmpeg missing");
  clock.advance(std::chrono::seconds(600));
  EXPECT_EQ(post("/player/remote-support/" + sid + "/token", Json::object(), token).status, 410);
}

}  // namespace
}  // namespace ostrel::service::testing
