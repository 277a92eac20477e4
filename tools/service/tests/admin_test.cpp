#include "harness.hpp"

namespace ostrel::service::testing {
namespace {

class AdminTest : public ServiceTest {};

TEST_F(AdminTest, AdminKeyIsRequiredWhenConfigured) {
  options.adminKey = "k3y-for-tests";
  start();
  auto none = admin("GET", "devices");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body.find("k3y"), std::string::npos);
  adminHeaders = {{"X-Admin-Key", "wrong"}};
  EXPECT_EQ(admin("GET", "devices").status, 401);
  adminHeaders = {{"X-Admin-Key", "k3y-for-tests"}};
  EXPECT_EQ(admin("GET", "devices").status, 200);
  EXPECT_EQ(admin("POST", "install-codes", Json{{"code", "ABCD-1"}}).status, 200);
}

TEST_F(AdminTest, WritesNeedJsonAndNoForeignOrigin) {
  start();
  auto form = call("POST", "/admin/install-codes", "code=ABCD", {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(form.status, 415);
  auto text = call("POST", "/admin/commands", R"({"all":true,"type":"REBOOT_DEVICE"})", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(text.status, 415);
  auto foreign = call("POST", "/admin/install-codes", R"({"code":"ABCD-2"})", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  auto same = call("POST", "/admin/install-codes", R"({"code":"ABCD-3"})",
                   {{"Origin", base}, {"Content-Type", "application/json"}});
  EXPECT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(admin("GET", "install-codes").json()["installCodes"].size(), 1u);
}

TEST_F(AdminTest, OtherMachinesAreTurnedAwayWithoutAKey) {
  start();
  ServerRequest r;
  r.method = "GET";
  r.path = r.target = "/admin/devices";
  r.remoteAddress = "192.168.1.20";
  EXPECT_EQ(service->handle(r).status, 403);
  r.path = r.target = "/";
  EXPECT_EQ(service->handle(r).status, 403);
  // Player routes stay open to the network: the screens are elsewhere.
  r.method = "POST";
  r.path = r.target = "/api/pair/request";
  r.body = R"({"deviceId":"remote-screen"})";
  EXPECT_EQ(service->handle(r).status, 200);
}

TEST_F(AdminTest, PageIsServedAtTheRoot) {
  start();
  auto page = get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  for (const char* part : {"Pairing codes", "Approve", "Devices", "Screenshots", "Proof of play", "/admin/", "Send command",
                           "Last health report", "Latest screenshot", "Commands and reports", "Logs", "/status", "Builds",
                           "Update player"})
    EXPECT_NE(page.body.find(part), std::string::npos) << part;
  EXPECT_EQ(call("POST", "/", "{}").status, 405);
  EXPECT_EQ(get("/nothing/here").status, 404);
}

// The command table the page's "Send command" forms are built from.
Json pageCommandTypes(const std::string& page) {
  const std::string start = "const COMMAND_TYPES = ";
  size_t at = page.find(start);
  if (at == std::string::npos) return nullptr;
  at += start.size();
  size_t end = page.find("\n};", at);
  if (end == std::string::npos) return nullptr;
  return Json::parse(page.substr(at, end + 2 - at), nullptr, false);
}

TEST_F(AdminTest, PageSendsEveryCommandTypeWithTypedPayloadFields) {
  start();
  Json types = pageCommandTypes(get("/").body);
  ASSERT_TRUE(types.is_object()) << "no command table in the page";
  const Json expected = {
      {"RE_PAIR", Json::object()},
      {"GET_LOGS", Json::object()},
      {"SYNC_TIME", Json::object()},
      {"TEST_RTSP", {{"streamUrl", "string"}}},
      {"SCREENSHOT", Json::object()},
      {"SET_VOLUME", {{"volume", "number"}}},
      {"CLEAR_CACHE", Json::object()},
      {"LIST_CAMERAS", Json::object()},
      {"TEST_CONTENT", {{"durationSeconds", "number"}, {"url", "string"}}},
      {"SCREEN_POWER", {{"power", "boolean"}}},
      {"SET_TIMEZONE", {{"timezone", "string"}}},
      {"REBOOT_DEVICE", Json::object()},
      {"UPDATE_PLAYER", Json::object()},
      {"RESTART_PLAYER", Json::object()},
      {"CAMERA_SNAPSHOT", {{"cameraId", "string"}, {"streamUrl", "string"}, {"deviceName", "string"}}},
      {"REMOTE_SUPPORT_START", {{"sessionId", "string"}, {"expiresAt", "string"}}},
  };
  EXPECT_EQ(types, expected);
}

TEST_F(AdminTest, PageInsertsDeviceTextsAsTextOnly) {
  // Device names, health values, results and logs come from devices; the
  // page's script sets them as text. No markup-writing call may appear.
  start();
  std::string page = get("/").body;
  for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(", "new Function",
                           "createContextualFragment", "srcdoc"})
    EXPECT_EQ(page.find(sink), std::string::npos) << sink;
  EXPECT_NE(page.find("textContent"), std::string::npos);
}

TEST_F(AdminTest, StatusCountsWhatIsWaiting) {
  start();
  requestCode("dev-a");
  pairDevice("dev-b");
  ASSERT_EQ(admin("POST", "commands", Json{{"deviceId", "dev-b"}, {"type", "GET_LOGS"}}).status, 200);
  Json s = admin("GET", "status").json();
  EXPECT_EQ(s["devices"], 1);
  EXPECT_EQ(s["pendingPairingCodes"], 1);
  EXPECT_EQ(s["pendingCommands"], 1);
  EXPECT_EQ(admin("POST", "pairing/approve", Json{{"code", "NOSUCH"}}).status, 404);
  EXPECT_EQ(admin("POST", "pairing/approve", Json::object()).status, 400);
  EXPECT_EQ(admin("PATCH", "devices").status, 405);
}

}  // namespace
}  // namespace ostrel::service::testing
