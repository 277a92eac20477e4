#include "harness.hpp"

namespace ostrel::service::testing {
namespace {

class TokenTest : public ServiceTest {
protected:
  // Every authenticated route, with a body the route accepts.
  struct Route {
    std::string method, path, body;
  };
  std::vector<Route> routes() const {
    return {
        {"POST", "/api/device/heartbeat", "{}"},
        {"POST", "/player/token/refresh", "{}"},
        {"POST", "/player/health", R"({"version":"1.0.0"})"},
        {"GET", "/player/playlist", ""},
        {"GET", "/player/layouts/welcome", ""},
        {"GET", "/player/media/sample-picture", ""},
        {"GET", "/player/commands", ""},
        {"POST", "/player/commands/cmd-x/report", R"({"status":"COMPLETED"})"},
        {"POST", "/player/playback", R"({"source":"PLAYLIST","startedAt":"2026-03-01T09:00:00Z","durationSeconds":5})"},
        {"GET", "/player/update/manifest?current=1.0.0&platform=windows-amd64", ""},
        {"GET", "/player/ai-triggers/active", ""},
        {"GET", "/player/cameras", ""},
        {"POST", "/player/logs", R"({"text":"a\nb"})"},
        {"POST", "/player/screenshot", R"({"imageBase64":"AAEC","contentType":"image/jpeg"})"},
        {"POST", "/player/camera-snapshot", R"({"cameraId":"c1","imageBase64":"AAEC"})"},
        {"POST", "/player/vision/counts", R"({"cameraId":"c1","count":2,"at":"2026-03-01T09:00:00Z"})"},
        {"POST", "/player/remote-support/rs-1/token", "{}"},
        {"POST", "/player/remote-support/rs-1/failure", R"({"reason":"x"})"},
    };
  }
  void expectAllRoutes(const std::string& token, long status, const std::string& why) {
    for (const auto& r : routes()) {
      auto reply = call(r.method, r.path, r.body.empty() ? std::nullopt : std::optional<std::string>(r.body),
                        bearer(token));
      EXPECT_EQ(reply.status, status) << why << ": " << r.method << " " << r.path << " -> " << reply.body;
      if (status == 401) {
        EXPECT_FALSE(reply.json().value("error", "").empty()) << r.path;
      }
    }
  }
};

TEST_F(TokenTest, ExpiredTokenIsRejectedOnEveryRoute) {
  start();
  std::string token = pairDevice("dev-a");
  clock.advance(std::chrono::seconds(3599));
  EXPECT_EQ(get("/player/playlist", token).status, 200);
  clock.advance(std::chrono::seconds(1));
  expectAllRoutes(token, 401, "expired");
}

TEST_F(TokenTest, RevokedDeviceIsRejectedOnEveryRoute) {
  start();
  std::string token = pairDevice("dev-a");
  std::string other = pairDevice("dev-b");
  ASSERT_EQ(admin("POST", "devices/dev-a/revoke", Json::object()).status, 200);
  expectAllRoutes(token, 401, "revoked");
  EXPECT_EQ(get("/player/playlist", other).status, 200);
  EXPECT_EQ(admin("GET", "devices/dev-a").json()["status"], "revoked");
  EXPECT_EQ(admin("POST", "devices/nobody/revoke", Json::object()).status, 404);
}

TEST_F(TokenTest, MissingOrMalformedCredentialsAre401) {
  start();
  pairDevice("dev-a");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"no header", {}},
      {"empty bearer", {{"Authorization", "Bearer "}}},
      {"other scheme", {{"Authorization", "Basic dXNlcjpwYXNz"}}},
      {"unknown token", {{"Authorization", "Bearer ost_0123456789abcdef"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call("GET", "/player/playlist", std::nullopt, c.headers).status, 401) << c.name;
}

TEST_F(TokenTest, RefreshIssuesANewTokenAndKeepsTheOldOneUntilItsExpiry) {
  start();
  std::string token = pairDevice("dev-a");
  clock.advance(std::chrono::seconds(1000));
  auto r = post("/player/token/refresh", Json::object(), token);
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  std::string fresh = j["token"];
  EXPECT_NE(fresh, token);
  EXPECT_EQ(j["deviceId"], "dev-a");
  EXPECT_EQ(j["plan"], "local");
  EXPECT_EQ(j["expiresAt"], formatRfc3339Utc(clock.now() + std::chrono::seconds(3600)));
  EXPECT_EQ(get("/player/playlist", token).status, 200);
  clock.advance(std::chrono::seconds(2600));
  EXPECT_EQ(get("/player/playlist", token).status, 401);
  EXPECT_EQ(get("/player/playlist", fresh).status, 200);
}

TEST_F(TokenTest, ZeroLifetimeMeansNoExpiry) {
  options.tokenTtl = std::chrono::seconds(0);
  start();
  auto p = requestCode("dev-a");
  ASSERT_EQ(admin("POST", "pairing/approve", Json{{"code", p.code}}).status, 200);
  Json j = pollStatus("dev-a", p).json();
  EXPECT_EQ(j["expiresAt"], "");
  clock.advance(std::chrono::hours(24 * 400));
  EXPECT_EQ(get("/player/playlist", j["token"]).status, 200);
}

TEST_F(TokenTest, TokensSurviveARestartAndAreNeverStoredInTheClear) {
  start();
  std::string token = pairDevice("dev-a");
  start();  // a new Service on the same data folder
  EXPECT_EQ(get("/player/playlist", token).status, 200);
  auto state = readFile(options.dataDir / "state.json");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->find(token), std::string::npos);
  EXPECT_NE(state->find(sha256Hex(token)), std::string::npos);
  EXPECT_EQ(fs::status(options.dataDir / "state.json").permissions() & fs::perms::others_read, fs::perms::none);
}

}  // namespace
}  // namespace ostrel::service::testing
