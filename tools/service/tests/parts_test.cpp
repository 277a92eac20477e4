// The service's parts on their own: the registry's token checks, the state
// file, and the admin page as the file of the tree.
#include "harness.hpp"

#include "admin_api.hpp"
#include "registry.hpp"
#include "state_file.hpp"

namespace ostrel::service::testing {
namespace {

using std::chrono::seconds;

// A device paired through an auto-approved code; its token.
std::string pairedToken(DeviceRegistry& registry, const std::string& deviceId, TimePoint now) {
  auto ask = registry.requestPairing({deviceId, "Screen", "linux", "", "10.0.0.5"}, now);
  EXPECT_TRUE(ask) << (ask ? "" : ask.error().message);
  if (!ask) return {};
  bool changed = false;
  auto status = registry.pairingStatus(deviceId, (*ask)["pairingCode"].get<std::string>(),
                                       (*ask)["requestSecret"].get<std::string>(), now, changed);
  EXPECT_TRUE(status && changed);
  if (!status) return {};
  EXPECT_EQ((*status)["status"], "approved");
  return (*status)["token"].get<std::string>();
}

TEST(DeviceRegistry, TokenChecks) {
  const TimePoint t0 = serviceTestStart();
  RegistryOptions o;
  o.autoApprove = true;
  o.tokenTtl = seconds(3600);

  struct Case {
    const char* name;
    // Does something to the registry after pairing; the token to present and when.
    std::function<std::pair<std::string, TimePoint>(DeviceRegistry&, const std::string& token)> act;
    int status;  // 0: accepted
    std::string message;
  };
  const Case cases[] = {
      {"valid", [&](DeviceRegistry&, const std::string& tok) { return std::pair(tok, t0 + seconds(10)); }, 0, ""},
      {"unknown", [&](DeviceRegistry&, const std::string&) { return std::pair(std::string("ost_nobody"), t0); }, 401,
       "unknown token"},
      {"last second", [&](DeviceRegistry&, const std::string& tok) { return std::pair(tok, t0 + seconds(3599)); }, 0,
       ""},
      {"expired", [&](DeviceRegistry&, const std::string& tok) { return std::pair(tok, t0 + seconds(3600)); }, 401,
       "token expired"},
      {"revoked device",
       [&](DeviceRegistry& r, const std::string& tok) {
         EXPECT_TRUE(r.revoke("dev-a"));
         return std::pair(tok, t0);
       },
       401, "token revoked"},
      {"paired again",
       [&](DeviceRegistry& r, const std::string& tok) {
         // A second pairing (here with an installation code) orphans the
         // tokens of the first.
         r.addInstallCode("SITE-1", 0);
         EXPECT_TRUE(r.requestPairing({"dev-a", "", "", "SITE-1", "10.0.0.6"}, t0));
         return std::pair(tok, t0);
       },
       401, "token revoked"},
      {"refreshed",
       [&](DeviceRegistry& r, const std::string& tok) {
         // The old token stays valid until its own expiry.
         Json fresh = r.refreshToken("dev-a", t0 + seconds(60));
         EXPECT_NE(fresh["token"], tok);
         EXPECT_EQ(fresh["expiresAt"], formatRfc3339Utc(t0 + seconds(3660)));
         return std::pair(tok, t0 + seconds(120));
       },
       0, ""},
      {"fresh token after expiry of the old",
       [&](DeviceRegistry& r, const std::string&) {
         Json fresh = r.refreshToken("dev-a", t0 + seconds(3000));
         return std::pair(fresh["token"].get<std::string>(), t0 + seconds(4000));
       },
       0, ""},
      {"device removed",
       [&](DeviceRegistry& r, const std::string& tok) {
         EXPECT_TRUE(r.remove("dev-a"));
         EXPECT_FALSE(r.contains("dev-a"));
         return std::pair(tok, t0);
       },
       401, "unknown token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRegistry registry(o);
    std::string token = pairedToken(registry, "dev-a", t0);
    ASSERT_FALSE(token.empty());
    auto [presented, at] = c.act(registry, token);
    auto who = registry.authenticate(presented, "10.0.0.9", at);
    if (c.status == 0) {
      ASSERT_TRUE(who) << who.error().message;
      EXPECT_EQ(*who, "dev-a");
      auto d = registry.deviceJson("dev-a", at);
      ASSERT_TRUE(d);
      EXPECT_EQ((*d)["lastAddress"], "10.0.0.9");
      EXPECT_EQ((*d)["lastSeenAt"], formatRfc3339Utc(at));
    } else {
      ASSERT_FALSE(who);
      EXPECT_EQ(who.error().status, c.status);
      EXPECT_EQ(who.error().message, c.message);
    }
  }
}

TEST(DeviceRegistry, ARevokedDeviceFromTheStateFileRefusesItsLiveToken) {
  // Only a state file can hold a token still valid for a revoked device.
  const TimePoint t0 = serviceTestStart();
  const std::string token = "ost_saved-token";
  Json state{{"devices", Json::array({Json{{"id", "dev-r"}, {"status", "revoked"}}})},
             {"tokens", Json::array({Json{{"hash", sha256Hex(token)}, {"deviceId", "dev-r"}, {"expiresAt", ""}}})}};
  DeviceRegistry registry(RegistryOptions{});
  registry.loadFrom(state);
  auto who = registry.authenticate(token, "10.0.0.9", t0);
  ASSERT_FALSE(who);
  EXPECT_EQ(who.error().status, 401);
  EXPECT_EQ(who.error().message, "device revoked");
}

TEST(DeviceRegistry, ALiveTokenBlocksASecondPairingUntilRevoked) {
  const TimePoint t0 = serviceTestStart();
  RegistryOptions o;
  o.autoApprove = true;
  DeviceRegistry registry(o);
  ASSERT_FALSE(pairedToken(registry, "dev-a", t0).empty());
  auto again = registry.requestPairing({"dev-a", "", "", "", ""}, t0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status, 409);
  ASSERT_TRUE(registry.revoke("dev-a"));
  EXPECT_TRUE(registry.requestPairing({"dev-a", "", "", "", ""}, t0));
  // An unknown installation code is refused whatever the device holds.
  auto bad = registry.requestPairing({"dev-b", "", "", "NO-SUCH", ""}, t0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 400);
}

class ServicePartsTest : public ServiceTest {};

TEST_F(ServicePartsTest, StateFileRoundTripIsWhole) {
  fs::create_directories(root);
  StateFile file(root / "state.json");
  auto none = file.load();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  const Json state{{"devices", Json::array({Json{{"id", "dev-a"}, {"name", "Lobby ✓"}}})},
                   {"seq", 42},
                   {"updateManifest", nullptr}};
  ASSERT_TRUE(file.save([&] { return state; }));
  auto back = file.load();
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, state);
  EXPECT_EQ(readFile(root / "state.json").value_or(""), state.dump(2) + "\n");
  EXPECT_EQ(fs::status(root / "state.json").permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
  // Nothing is left under another name beside it.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root)) ++files;
  EXPECT_EQ(files, 1u);

  // A second save replaces the first whole.
  const Json smaller{{"seq", 43}};
  ASSERT_TRUE(file.save([&] { return smaller; }));
  EXPECT_EQ(**file.load(), smaller);
}

TEST_F(ServicePartsTest, ACorruptStateFileIsAnErrorAndTheServiceDoesNotStart) {
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "devices: none"},
      {"torn", R"({"devices": [{"id": "dev-a")"},
      {"a list", "[]"},
      {"a string", "\"state\""},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    fs::create_directories(options.dataDir);
    ASSERT_TRUE(writeFileAtomic(options.dataDir / "state.json", text));
    StateFile file(options.dataDir / "state.json");
    auto loaded = file.load();
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message().find("state.json"), std::string::npos) << loaded.error().message();
    auto s = Service::open(options, clock);
    EXPECT_FALSE(s);
    // The file is left as it was for a person to look at.
    EXPECT_EQ(readFile(options.dataDir / "state.json").value_or("?"), text);
  }
}

TEST_F(ServicePartsTest, AnExistingStateFileLoadsAndIsWrittenBackAsItWas) {
  // A state file as the service writes it, with every part's keys.
  const std::string token = "ost_" + std::string(48, 'a');
  const Json state{
      {"devices", Json::array({Json{{"id", "dev-a"},
                                    {"name", "Lobby"},
                                    {"platform", "linux"},
                                    {"status", "paired"},
                                    {"pairedAt", "2026-02-01T08:00:00Z"},
                                    {"lastSeenAt", "2026-02-28T08:00:00Z"},
                                    {"lastHeartbeatAt", "2026-02-28T08:00:00Z"},
                                    {"lastAddress", "10.0.0.5"},
                                    {"pairedBy", "approval"},
                                    {"playerEnabled", false},
                                    {"playlistId", "none"},
                                    {"lastVersion", "1.2.0"}}})},
      {"tokens", Json::array({Json{{"hash", sha256Hex(token)},
                                   {"deviceId", "dev-a"},
                                   {"last4", "aaaa"},
                                   {"issuedAt", "2026-02-01T08:00:00Z"},
                                   {"expiresAt", "2026-04-01T08:00:00Z"},
                                   {"revoked", false}}})},
      {"installCodes", Json::array({Json{{"code", "SITE-7"}, {"maxUses", 3}, {"uses", 1}}})},
      {"commands", Json::array({Json{{"id", "cmd-40-abcd"},
                                     {"deviceId", "dev-a"},
                                     {"type", "RELOAD"},
                                     {"status", "PENDING"},
                                     {"payload", Json::object()},
                                     {"createdAt", "2026-02-28T08:00:00Z"},
                                     {"updatedAt", "2026-02-28T08:00:00Z"},
                                     {"reports", Json::array()}}})},
      {"remoteSessions", Json::array({Json{{"id", "rs-1"},
                                           {"deviceId", "dev-a"},
                                           {"expiresAt", "2026-03-01T10:00:00Z"},
                                           {"tokensIssued", 2},
                                           {"failure", ""}}})},
      {"updateManifest", Json{{"updateAvailable", false}, {"version", ""}}},
      {"overrides", Json{{"*", Json{{"triggerId", "t1"}, {"layoutId", "welcome"}, {"expiresAt", "2026-03-01T10:00:00Z"}}}}},
      {"cameras", Json{{"dev-a", Json::array({Json{{"id", "door"}}})}}},
      {"seq", 41}};
  fs::create_directories(options.dataDir);
  ASSERT_TRUE(writeFileAtomic(options.dataDir / "state.json", state.dump(2) + "\n"));
  start();

  // Each part took its keys.
  Json devices = admin("GET", "devices").json();
  ASSERT_EQ(devices["devices"].size(), 1u);
  EXPECT_EQ(devices["devices"][0]["name"], "Lobby");
  EXPECT_EQ(devices["devices"][0]["pendingCommands"], 1);
  EXPECT_EQ(admin("GET", "install-codes").json()["installCodes"][0]["uses"], 1);
  EXPECT_EQ(admin("GET", "remote-support").json()["sessions"][0]["tokensIssued"], 2);
  EXPECT_EQ(admin("GET", "update-manifest").json()["manifest"], state["updateManifest"]);
  EXPECT_EQ(admin("GET", "cameras").json()["cameras"], state["cameras"]);

  // A write that changes nothing saves the file again: the same state, in
  // the same form.
  ASSERT_EQ(admin("DELETE", "ai-override?deviceId=nobody").status, 200);
  EXPECT_EQ(readFile(options.dataDir / "state.json").value_or(""), state.dump(2) + "\n");

  // The saved token still opens the device API, and the next id follows the
  // saved sequence.
  Json pending = get("/player/commands", token).json();
  ASSERT_EQ(pending["commands"].size(), 1u);
  EXPECT_EQ(pending["commands"][0]["id"], "cmd-40-abcd");
  Json queued = admin("POST", "commands", Json{{"deviceId", "dev-a"}, {"type", "RELOAD"}}).json();
  ASSERT_EQ(queued["commands"].size(), 1u);
  EXPECT_TRUE(queued["commands"][0].get<std::string>().starts_with("cmd-42-")) << queued;
}

TEST_F(ServicePartsTest, AdminPageIsTheFileInTheTree) {
  const fs::path file = fs::path(OSTREL_SOURCE_DIR) / "tools" / "service" / "assets" / "admin.html";
  auto bytes = readFile(file);
  ASSERT_TRUE(bytes) << file;
  EXPECT_EQ(adminPageHtml().size(), bytes->size());
  EXPECT_TRUE(adminPageHtml() == *bytes);
  start();
  auto page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.body == *bytes);
}

}  // namespace
}  // namespace ostrel::service::testing
