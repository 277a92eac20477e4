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
  for (const char* part : {"Pairing codes", "Approve", "Devices", "Screenshots", "Proof of play", "/admin/"})
    EXPECT_NE(page.body.find(part), std::string::npos) << part;
  EXPECT_EQ(call("POST", "/", "{}").status, 405);
  EXPECT_EQ(get("/nothing/here").status, 404);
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
