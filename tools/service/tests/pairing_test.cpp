#include "harness.hpp"

namespace ostrel::service::testing {
namespace {

class PairingTest : public ServiceTest {};

TEST_F(PairingTest, CodeIsApprovedThroughAdminAndYieldsAWorkingToken) {
  start();
  auto p = requestCode("dev-a");
  ASSERT_EQ(p.code.size(), 6u);
  for (char c : p.code) EXPECT_NE(kPairingAlphabet.find(c), std::string_view::npos) << p.code;
  EXPECT_EQ(p.expiresAt, formatRfc3339Utc(clock.now() + std::chrono::seconds(600)));
  EXPECT_GE(p.secret.size(), 32u);

  auto pending = pollStatus("dev-a", p);
  ASSERT_EQ(pending.status, 200);
  EXPECT_EQ(pending.json()["status"], "pending");
  EXPECT_FALSE(pending.json().contains("token"));

  auto list = admin("GET", "pairing");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json()["requests"].size(), 1u);
  EXPECT_EQ(list.json()["requests"][0]["code"], p.code);
  EXPECT_EQ(list.json()["requests"][0]["deviceName"], "Screen dev-a");

  // The code is matched without regard to case, as a person may type it.
  std::string lower = p.code;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_EQ(admin("POST", "pairing/approve", Json{{"code", lower}}).status, 200);

  auto approved = pollStatus("dev-a", p);
  ASSERT_EQ(approved.status, 200);
  Json j = approved.json();
  EXPECT_EQ(j["status"], "approved");
  EXPECT_EQ(j["deviceId"], "dev-a");
  EXPECT_EQ(j["tenantId"], "local");
  EXPECT_EQ(j["plan"], "local");
  EXPECT_EQ(j["expiresAt"], formatRfc3339Utc(clock.now() + std::chrono::seconds(3600)));
  std::string token = j["token"];
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(get("/player/playlist", token).status, 200);

  auto devices = admin("GET", "devices").json()["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["status"], "paired");
  EXPECT_EQ(devices[0]["pairedBy"], "approval");
  // Admin output shows at most the last four characters of a token.
  EXPECT_EQ(admin("GET", "devices").body.find(token), std::string::npos);
  EXPECT_EQ(devices[0]["tokens"][0]["last4"], token.substr(token.size() - 4));
}

TEST_F(PairingTest, StatusPollIsCheckedBeforeAnythingIsRevealed) {
  start();
  auto p = requestCode("dev-a");
  ASSERT_EQ(admin("POST", "pairing/approve", Json{{"code", p.code}}).status, 200);
  struct Case {
    std::string name, query;
    long status;
  } cases[] = {
      {"wrong secret", "deviceId=dev-a&pairingCode=" + p.code + "&requestSecret=00112233", 403},
      {"missing secret", "deviceId=dev-a&pairingCode=" + p.code, 403},
      {"other device", "deviceId=dev-b&pairingCode=" + p.code + "&requestSecret=" + p.secret, 404},
      {"unknown code", "deviceId=dev-a&pairingCode=ZZZZZZ&requestSecret=" + p.secret, 404},
      {"no code", "deviceId=dev-a", 400},
      {"no device", "pairingCode=" + p.code, 400},
  };
  for (const auto& c : cases) {
    auto r = get("/api/pair/status?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body.find("\"token\""), std::string::npos) << c.name;
  }
  EXPECT_EQ(pollStatus("dev-a", p).json()["status"], "approved");
}

TEST_F(PairingTest, CodeExpiresAndCannotBeApprovedAfterwards) {
  options.codeTtl = std::chrono::seconds(120);
  start();
  auto p = requestCode("dev-a");
  clock.advance(std::chrono::seconds(119));
  EXPECT_EQ(pollStatus("dev-a", p).json()["status"], "pending");
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(pollStatus("dev-a", p).json()["status"], "expired");
  auto a = admin("POST", "pairing/approve", Json{{"code", p.code}});
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(pollStatus("dev-a", p).json()["status"], "expired");
}

TEST_F(PairingTest, NewRequestReplacesTheDevicesEarlierCode) {
  start();
  auto first = requestCode("dev-a");
  auto second = requestCode("dev-a");
  EXPECT_NE(first.code, second.code);
  EXPECT_EQ(pollStatus("dev-a", first).json()["status"], "expired");
  EXPECT_EQ(admin("POST", "pairing/approve", Json{{"code", first.code}}).status, 409);
  EXPECT_EQ(pollStatus("dev-a", second).json()["status"], "pending");
}

TEST_F(PairingTest, InstallationCodesPairAtOnceInAnyLetterCase) {
  options.installCodes = {"SITE-4711"};
  start();
  int n = 0;
  for (std::string code : {"SITE-4711", "site-4711", "  Site-4711 "}) {
    std::string dev = "dev-" + std::to_string(n++);
    auto p = requestCode(dev, code);
    auto s = pollStatus(dev, p);
    ASSERT_EQ(s.status, 200) << code;
    EXPECT_EQ(s.json()["status"], "approved") << code;
    EXPECT_FALSE(s.json().value("token", "").empty()) << code;
  }
  auto devices = admin("GET", "devices").json()["devices"];
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0]["pairedBy"], "installation code");
}

TEST_F(PairingTest, UnknownOrUsedUpInstallationCodeIs400) {
  start();
  ASSERT_EQ(admin("POST", "install-codes", Json{{"code", "once-only"}, {"maxUses", 1}}).status, 200);
  Json body{{"deviceId", "dev-a"}, {"deviceName", "A"}, {"platform", "windows"}, {"installationCode", "NOPE-0000"}};
  auto r = post("/api/pair/request", body);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.json().value("error", "").find("installation code"), std::string::npos);

  body["installationCode"] = "ONCE-ONLY";
  EXPECT_EQ(post("/api/pair/request", body).status, 200);
  body["deviceId"] = "dev-b";
  EXPECT_EQ(post("/api/pair/request", body).status, 400);
  // Without the code the same device still gets an ordinary pairing code.
  body.erase("installationCode");
  EXPECT_EQ(post("/api/pair/request", body).status, 200);
  // Codes are listed masked.
  auto codes = admin("GET", "install-codes");
  EXPECT_EQ(codes.body.find("ONCE-ONLY"), std::string::npos);
  EXPECT_EQ(codes.json()["installCodes"][0]["uses"], 1);
}

TEST_F(PairingTest, PairedDeviceGets409UntilRevokedOrItsTokensLapse) {
  options.installCodes = {"SITE-1"};
  start();
  std::string token = pairDevice("dev-a");
  Json body{{"deviceId", "dev-a"}, {"deviceName", "A"}, {"platform", "windows"}};
  auto again = post("/api/pair/request", body);
  EXPECT_EQ(again.status, 409) << again.body;

  // An installation code is not turned away: it re-pairs the device, and the
  // token of the earlier pairing stops working.
  body["installationCode"] = "site-1";
  auto viaCode = post("/api/pair/request", body);
  ASSERT_EQ(viaCode.status, 200) << viaCode.body;
  EXPECT_EQ(get("/player/playlist", token).status, 401);
  Pairing p{viaCode.json()["pairingCode"], viaCode.json()["requestSecret"], ""};
  token = pollStatus("dev-a", p).json().value("token", "");
  ASSERT_FALSE(token.empty());

  body.erase("installationCode");
  EXPECT_EQ(post("/api/pair/request", body).status, 409);
  ASSERT_EQ(admin("POST", "devices/dev-a/revoke", Json::object()).status, 200);
  EXPECT_EQ(post("/api/pair/request", body).status, 200);

  // A device whose every token has expired holds nothing worth protecting.
  pairDevice("dev-b");
  body["deviceId"] = "dev-b";
  EXPECT_EQ(post("/api/pair/request", body).status, 409);
  clock.advance(std::chrono::seconds(3600));
  EXPECT_EQ(post("/api/pair/request", body).status, 200);
}

TEST_F(PairingTest, AutoApproveApprovesEveryRequest) {
  options.autoApprove = true;
  start();
  auto p = requestCode("dev-a");
  auto s = pollStatus("dev-a", p);
  EXPECT_EQ(s.json()["status"], "approved");
  EXPECT_EQ(get("/player/commands", s.json()["token"]).status, 200);
}

TEST_F(PairingTest, RepeatedApprovedPollRetiresTheTokenMintedBefore) {
  start();
  auto p = requestCode("dev-a");
  ASSERT_EQ(admin("POST", "pairing/approve", Json{{"code", p.code}}).status, 200);
  std::string first = pollStatus("dev-a", p).json()["token"];
  std::string second = pollStatus("dev-a", p).json()["token"];
  EXPECT_NE(first, second);
  EXPECT_EQ(get("/player/playlist", first).status, 401);
  EXPECT_EQ(get("/player/playlist", second).status, 200);
}

TEST_F(PairingTest, MalformedPairRequestsAre400) {
  start();
  struct Case {
    std::string name, body;
  } cases[] = {
      {"not JSON", "{deviceId"},
      {"array", "[1,2]"},
      {"no device id", R"({"deviceName":"x"})"},
      {"blank device id", R"({"deviceId":"   "})"},
      {"device id a number", R"({"deviceId":42})"},
      {"code a number", R"({"deviceId":"d","installationCode":7})"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/pair/request", c.body);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_FALSE(r.json().value("error", "").empty()) << c.name;
  }
  EXPECT_EQ(get("/api/pair/request").status, 405);
}

}  // namespace
}  // namespace ostrel::service::testing
