// How requests find their handler: which paths exist, which methods they take,
// and what a request that fits nothing gets back.
#include "harness.hpp"

namespace ostrel::service::testing {
namespace {

class RoutingTest : public ServiceTest {
protected:
  ServerResponse send(const std::string& method, const std::string& path, const std::string& body = "",
                      const std::string& token = "") {
    ServerRequest r;
    r.method = method;
    r.path = r.target = path;
    r.body = body;
    r.remoteAddress = "127.0.0.1";
    if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
    return service->handle(r);
  }
  static std::string header(const ServerResponse& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
      if (Reply::toLowerAscii(k) == Reply::toLowerAscii(name)) return v;
    return {};
  }

  struct Case {
    std::string method, path, body;
    bool withToken;
    int status;
    std::string error;  // the reply's "error", "" when the reply has none
    std::string allow;  // the Allow header, "" when there is none
  };
  void check(const std::vector<Case>& cases, const std::string& token) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.path);
      auto r = send(c.method, c.path, c.body, c.withToken ? token : "");
      EXPECT_EQ(r.status, c.status) << r.body;
      Json j = Json::parse(r.body, nullptr, false);
      std::string error = j.is_object() ? j.value("error", "") : "";
      EXPECT_EQ(error, c.error) << r.body;
      EXPECT_EQ(header(r, "Allow"), c.allow);
    }
  }
};

TEST_F(RoutingTest, EntryPathsAnswerWrongMethodsWith405AndTheMethodTheyTake) {
  start();
  check({
            {"GET", "/", "", false, 200, "", ""},
            {"GET", "/admin", "", false, 200, "", ""},
            {"GET", "/admin/", "", false, 200, "", ""},
            {"POST", "/", "{}", false, 405, "method not allowed", "GET"},
            {"PUT", "/admin", "{}", false, 405, "method not allowed", "GET"},
            {"POST", "/admin/", "{}", false, 405, "method not allowed", "GET"},
            {"GET", "/healthz", "", false, 200, "", ""},
            {"DELETE", "/healthz", "", false, 200, "", ""},
            {"GET", "/api/pair/request", "", false, 405, "method not allowed", "POST"},
            {"POST", "/api/pair/status", "{}", false, 405, "method not allowed", "GET"},
            {"POST", "/media-files/sample.png", "{}", false, 405, "method not allowed", "GET"},
            {"GET", "/media-files/no-such-file.png", "", false, 404, "unknown media file", ""},
            {"GET", "/media-files/%zz", "", false, 400, "malformed file name", ""},
            {"GET", "/api/pair", "", false, 404, "not found", ""},
            {"GET", "/playerx", "", false, 404, "not found", ""},
            {"GET", "/healthz/", "", false, 404, "not found", ""},
        },
        "");
}

TEST_F(RoutingTest, DeviceRoutesAuthenticateFirstThenTakeGetAndPostOnly) {
  start();
  std::string token = pairDevice("dev-a");
  check({
            {"GET", "/player/playlist", "", false, 401, "missing bearer token", ""},
            {"PUT", "/player/nothing", "", false, 401, "missing bearer token", ""},
            {"GET", "/player/", "", false, 401, "missing bearer token", ""},
            {"PUT", "/player/playlist", "{}", true, 405, "method not allowed", "GET, POST"},
            {"DELETE", "/player/nothing", "", true, 405, "method not allowed", "GET, POST"},
            {"DELETE", "/api/device/heartbeat", "", true, 405, "method not allowed", "GET, POST"},
            // A route of the other method is simply not there.
            {"POST", "/player/playlist", "{}", true, 404, "not found", ""},
            {"GET", "/api/device/heartbeat", "", true, 404, "not found", ""},
            {"GET", "/player/health", "", true, 404, "not found", ""},
            // Every POST body is checked before the path.
            {"POST", "/player/nothing", "[1]", true, 400, "body must be a JSON object", ""},
            {"POST", "/player/nothing", "{", true, 400, "body is not valid JSON", ""},
            {"POST", "/player/nothing", "{}", true, 404, "not found", ""},
            // Fixed paths are exact; paths with an id are matched by segment.
            {"GET", "/player/playlist/", "", true, 404, "not found", ""},
            {"GET", "/player/layouts/welcome", "", true, 200, "", ""},
            {"GET", "/player//layouts/welcome/", "", true, 200, "", ""},
            {"GET", "/player/layouts/welcome/extra", "", true, 404, "not found", ""},
            {"GET", "/player/layouts/%zz", "", true, 400, "malformed layout id", ""},
            {"GET", "/player/media/%zz", "", true, 400, "malformed asset id", ""},
            {"GET", "/player/media/no-such-asset", "", true, 404, "unknown asset", ""},
            {"POST", "/player/commands/nope/report", R"({"status":"ACKED"})", true, 404, "unknown command", ""},
            {"POST", "/player/commands/nope/other", "{}", true, 404, "not found", ""},
            {"POST", "/player/remote-support/rs-none/token", "{}", true, 404, "unknown session", ""},
            {"POST", "/player/remote-support/%zz/token", "{}", true, 400, "malformed session id", ""},
            {"POST", "/player/remote-support/%zz/other", "{}", true, 400, "malformed session id", ""},
            {"POST", "/player/remote-support/rs-none/other", "{}", true, 404, "not found", ""},
            {"POST", "/player/remote-support/rs-none", "{}", true, 404, "not found", ""},
        },
        token);
}

TEST_F(RoutingTest, AdminRoutesCheckAccessThenPathThenMethod) {
  start();
  pairDevice("dev-a");
  check({
            {"GET", "/admin/st%61tus", "", false, 200, "", ""},
            {"GET", "/admin//status/", "", false, 200, "", ""},
            {"GET", "/admin/%zz", "", false, 400, "malformed path", ""},
            {"PATCH", "/admin//", "", false, 404, "not found", ""},
            {"PATCH", "/admin/devices", "", false, 405, "method not allowed", ""},
            {"OPTIONS", "/admin/nothing", "", false, 405, "method not allowed", ""},
            {"POST", "/admin/nothing", "{", false, 400, "body is not valid JSON", ""},
            {"GET", "/admin/nothing", "", false, 404, "not found", ""},
            {"DELETE", "/admin/status", "", false, 404, "not found", ""},
            {"PUT", "/admin/install-codes", "{}", false, 404, "not found", ""},
            {"GET", "/admin/pairing/approve", "", false, 404, "not found", ""},
            {"PUT", "/admin/pairing/approve", "{}", false, 404, "not found", ""},
            {"GET", "/admin/commands/a/b", "", false, 404, "not found", ""},
            {"GET", "/admin/commands/none", "", false, 404, "unknown command", ""},
            {"GET", "/admin/devices/dev-a", "", false, 200, "", ""},
            {"GET", "/admin/devices/dev-a/extra", "", false, 404, "unknown device", ""},
            {"GET", "/admin/devices/ghost", "", false, 404, "unknown device", ""},
            {"POST", "/admin/devices/ghost/revoke", "{}", false, 404, "unknown device", ""},
            {"PUT", "/admin/devices/ghost/x/y", "{}", false, 404, "unknown device", ""},
            {"PUT", "/admin/devices/dev-a/revoke", "{}", false, 404, "not found", ""},
            {"DELETE", "/admin/devices/dev-a/x", "", false, 404, "not found", ""},
            {"GET", "/admin/layouts/welcome", "", false, 200, "", ""},
            {"GET", "/admin/layouts/welcome/extra", "", false, 404, "unknown layout", ""},
            {"GET", "/admin/layouts/none", "", false, 404, "unknown layout", ""},
            {"GET", "/admin/playlists/none", "", false, 404, "no such playlist", ""},
            {"GET", "/admin/playlists/a/b", "", false, 404, "not found", ""},
            {"GET", "/admin/heartbeats/x", "", false, 404, "not found", ""},
            {"GET", "/admin/screenshots/none", "", false, 404, "unknown image", ""},
            {"DELETE", "/admin/commands/none", "", false, 404, "unknown command", ""},
            {"DELETE", "/admin/install-codes/NONE", "", false, 404, "unknown installation code", ""},
            {"DELETE", "/admin/remote-support", "", false, 404, "not found", ""},
        },
        "");
}

}  // namespace
}  // namespace ostrel::service::testing
