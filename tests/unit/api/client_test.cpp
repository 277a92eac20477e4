// The service client against a real loopback server that records every
// request and answers with canned replies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <condition_variable>
#include <functional>
#include <map>
#include <thread>
#include <mutex>

#include "api/client.hpp"
#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "base/text.hpp"
#include "support/process.hpp"

using namespace ostrel;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

struct Canned {
  int status = 200;
  std::string body = "{}";
  std::vector<std::pair<std::string, std::string>> headers;
};

class FakeService {
public:
  explicit FakeService(ServerOptions opts = {}) {
    auto s = HttpServer::listen(
        "127.0.0.1", 0,
        [this](const ServerRequest& r) {
          Canned c;
          {
            std::lock_guard lk(mu_);
            requests_.push_back(r);
            auto it = routes_.find(r.path);
            c = it != routes_.end() ? it->second : reply_;
          }
          ServerResponse out;
          out.status = c.status;
          out.body = c.body;
          out.headers = c.headers;
          if (!c.body.empty()) out.headers.emplace_back("Content-Type", "application/json");
          return out;
        },
        opts);
    if (!s) throw std::runtime_error(s.error().message());
    srv_ = std::move(*s);
  }

  void reply(int status, std::string body) {
    std::lock_guard lk(mu_);
    reply_ = Canned{status, std::move(body), {}};
  }
  void route(const std::string& path, Canned c) {
    std::lock_guard lk(mu_);
    routes_[path] = std::move(c);
  }
  std::vector<ServerRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  ServerRequest last() const {
    std::lock_guard lk(mu_);
    if (requests_.empty()) throw std::runtime_error("no request received");
    return requests_.back();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(srv_->port()); }

private:
  mutable std::mutex mu_;
  Canned reply_;
  std::map<std::string, Canned> routes_;
  std::vector<ServerRequest> requests_;
  std::unique_ptr<HttpServer> srv_;
};

bool hasHeader(const ServerRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (equalsFold(k, name)) return true;
  return false;
}

}  // namespace

TEST(ApiClient, BaseAddressTrailingSlashesAndPathPrefix) {
  FakeService svc;
  struct Case {
    std::string suffix;
    std::string baseUrl;  // after the host
    std::string target;
  } cases[] = {
      {"", "", "/player/playlist"},
      {"/", "", "/player/playlist"},
      {"//", "", "/player/playlist"},
      {"/prefix", "/prefix", "/prefix/player/playlist"},
      {"/prefix/v1//", "/prefix/v1", "/prefix/v1/player/playlist"},
  };
  for (const auto& c : cases) {
    ApiClient client(svc.base() + c.suffix);
    EXPECT_EQ(client.BaseUrl, svc.base() + c.baseUrl);
    auto r = client.GetPlaylist("tok");
    ASSERT_TRUE(r) << c.suffix << ": " << r.error().message();
    EXPECT_EQ(svc.last().target, c.target) << "base suffix " << c.suffix;
  }
}

// Every operation's method, address, body and headers, byte for byte.
TEST(ApiClient, RequestShapes) {
  FakeService svc;
  ApiClient client(svc.base());
  TimePoint started = *parseRfc3339("2026-01-02T03:04:05.750+01:00");
  struct Case {
    std::string name;
    std::function<Result<void>()> call;
    std::string method;
    std::string target;
    std::string body;   // "" for GET
    std::string token;  // expected bearer token, "" for none
  };
  auto v = [](auto r) -> Result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  std::vector<Case> cases = {
      {"pair request with code", [&] { return v(client.PairRequest("dev 1", "Lobby", "windows", "  IC-9 \n")); },
       "POST", "/api/pair/request",
       R"({"deviceId":"dev 1","deviceName":"Lobby","installationCode":"IC-9","platform":"windows"})", ""},
      {"pair request blank code", [&] { return v(client.PairRequest("d", "n", "windows", "   ")); }, "POST",
       "/api/pair/request", R"({"deviceId":"d","deviceName":"n","platform":"windows"})", ""},
      {"pair status without secret", [&] { return v(client.PairStatus("AB C+1", "dev/1", "")); }, "GET",
       "/api/pair/status?deviceId=dev%2F1&pairingCode=AB+C%2B1", "", ""},
      {"pair status with secret", [&] { return v(client.PairStatus("P1", "d1", "s&t=u")); }, "GET",
       "/api/pair/status?deviceId=d1&pairingCode=P1&requestSecret=s%26t%3Du", "", ""},
      {"refresh token", [&] { return v(client.RefreshToken("tok")); }, "POST", "/player/token/refresh", "{}",
       "tok"},
      {"heartbeat", [&] { return client.Heartbeat("tok"); }, "POST", "/api/device/heartbeat", "{}", "tok"},
      {"health keys sorted at every depth",
       [&] { return client.Health("tok", Json::parse(R"({"z":1,"a":{"y":2,"b":[3]},"m":"x"})")); }, "POST",
       "/player/health", R"({"a":{"b":[3],"y":2},"m":"x","z":1})", "tok"},
      {"playlist", [&] { return v(client.GetPlaylist("tok")); }, "GET", "/player/playlist", "", "tok"},
      {"playlist without token", [&] { return v(client.GetPlaylist("")); }, "GET", "/player/playlist", "", ""},
      {"layout", [&] { return v(client.GetLayout("tok", "L-1")); }, "GET", "/player/layouts/L-1", "", "tok"},
      {"layout id with slash and query", [&] { return v(client.GetLayout("tok", "../x?y")); }, "GET",
       "/player/layouts/..%2Fx%3Fy", "", "tok"},
      {"layout id dot-dot", [&] { return v(client.GetLayout("tok", "..")); }, "GET", "/player/layouts/%2E%2E", "",
       "tok"},
      {"media", [&] { return v(client.GetMedia("tok", "asset_7")); }, "GET", "/player/media/asset_7", "", "tok"},
      {"commands", [&] { return v(client.GetCommands("tok")); }, "GET", "/player/commands", "", "tok"},
      {"report command with result",
       [&] { return client.ReportCommand("tok", "c1", "COMPLETED", Json{{"ok", true}, {"a", 1}}, ""); }, "POST",
       "/player/commands/c1/report", R"({"result":{"a":1,"ok":true},"status":"COMPLETED"})", "tok"},
      {"report command with error only",
       [&] { return client.ReportCommand("tok", "c2", "FAILED", std::nullopt, "boom"); }, "POST",
       "/player/commands/c2/report", R"({"error":"boom","status":"FAILED"})", "tok"},
      {"report command empty result map",
       [&] { return client.ReportCommand("tok", "c3", "ACKED", Json::object(), ""); }, "POST",
       "/player/commands/c3/report", R"({"result":{},"status":"ACKED"})", "tok"},
      {"playback", [&] { return client.ReportPlayback("tok", "L1", "PLAYLIST", 15, started); }, "POST",
       "/player/playback",
       R"({"durationSeconds":15,"layoutId":"L1","source":"PLAYLIST","startedAt":"2026-01-02T02:04:05Z"})", "tok"},
      {"playback without layout", [&] { return client.ReportPlayback("tok", "", "PLAYLIST", 0, started); },
       "POST", "/player/playback",
       R"({"durationSeconds":0,"source":"PLAYLIST","startedAt":"2026-01-02T02:04:05Z"})", "tok"},
      {"update manifest", [&] { return v(client.GetUpdateManifest("tok", "windows-amd64", "0.2.119")); }, "GET",
       "/player/update/manifest?current=0.2.119&platform=windows-amd64", "", "tok"},
      {"active override", [&] { return v(client.GetActiveOverride("tok")); }, "GET", "/player/ai-triggers/active",
       "", "tok"},
      {"cameras", [&] { return v(client.GetCameras("tok")); }, "GET", "/player/cameras", "", "tok"},
      {"logs", [&] { return client.UploadLogs("tok", "line \"1\"\nline 2"); }, "POST", "/player/logs",
       R"({"text":"line \"1\"\nline 2"})", "tok"},
      {"screenshot", [&] { return client.UploadScreenshot("tok", "QUJD", "image/jpeg"); }, "POST",
       "/player/screenshot", R"({"contentType":"image/jpeg","imageBase64":"QUJD"})", "tok"},
      {"camera snapshot", [&] { return client.UploadCameraSnapshot("tok", "cam1", "QUJD"); }, "POST",
       "/player/camera-snapshot", R"({"cameraId":"cam1","imageBase64":"QUJD"})", "tok"},
      {"remote support token", [&] { return v(client.GetRemoteSupportToken("tok", "s/1 a")); }, "POST",
       "/player/remote-support/s%2F1%20a/token", "{}", "tok"},
      {"remote support failure", [&] { return client.ReportRemoteSupportFailure("tok", "s/1 a", "no relay"); },
       "POST", "/player/remote-support/s%2F1%20a/failure", R"({"reason":"no relay"})", "tok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = svc.requests().size();
    auto r = c.call();
    ASSERT_TRUE(r) << r.error().message();
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const ServerRequest& got = reqs.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.body, c.body);
    if (c.token.empty()) EXPECT_FALSE(hasHeader(got, "Authorization"));
    else EXPECT_EQ(got.header("Authorization"), "Bearer " + c.token);
    if (c.method == "POST") EXPECT_EQ(got.header("Content-Type"), "application/json");
    else EXPECT_FALSE(hasHeader(got, "Content-Type"));
  }
}

TEST(ApiClient, ErrorStatusesBecomeApiErrors) {
  FakeService svc;
  ApiClient client(svc.base());
  struct Case {
    int status;
    std::string body;
    std::string text;
    std::string wantBody;
    bool auth;
  } cases[] = {
      {404, "", "api error (404): 404 Not Found", "404 Not Found", false},
      {401, "  {\"error\":\"token expired\"}\n", R"(api error (401): {"error":"token expired"})",
       R"({"error":"token expired"})", true},
      {403, "forbidden", "api error (403): forbidden", "forbidden", true},
      {409, " \n\t", "api error (409): 409 Conflict", "409 Conflict", false},
      {500, "oops", "api error (500): oops", "oops", false},
      {304, "", "api error (304): 304 Not Modified", "304 Not Modified", false},
  };
  auto asVoid = [](auto r) -> Result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    svc.reply(c.status, c.body);
    // The same handling for both primitives, with or without a wanted record.
    for (int op = 0; op < 2; ++op) {
      Result<void> r = op == 0 ? asVoid(client.GetPlaylist("tok")) : client.Heartbeat("tok");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.text);
      const ApiError* e = r.error().find<ApiError>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Status, c.status);
      EXPECT_EQ(e->Body, c.wantBody);
      EXPECT_EQ(isAuthError(r.error()), c.auth);
      // Callers wrap errors with their own context; the detail stays reachable.
      Error wrapped = Error::wrap("token refresh", Error::wrap("renew", r.error()));
      EXPECT_EQ(isAuthError(wrapped), c.auth);
      ASSERT_NE(wrapped.find<ApiError>(), nullptr);
      EXPECT_EQ(wrapped.find<ApiError>()->Status, c.status);
    }
  }
}

// An error reply is only ever shown: a body of megabytes, or one of many
// lines, becomes one short line that says it was cut.
TEST(ApiClient, ErrorBodiesAreQuotedShortOnOneLine) {
  FakeService svc;
  ApiClient client(svc.base());
  std::string huge = "<html>\n" + std::string(5 * 1024 * 1024, 'x') + "\n</html>";
  svc.reply(502, huge);
  auto r = client.GetPlaylist("tok");
  ASSERT_FALSE(r);
  const std::string msg = r.error().message();
  EXPECT_LT(msg.size(), 400u);
  EXPECT_THAT(msg, HasSubstr("api error (502): <html> xxx"));
  EXPECT_THAT(msg, HasSubstr("[cut, "));
  EXPECT_EQ(msg.find('\n'), std::string::npos);
  ASSERT_NE(r.error().find<ApiError>(), nullptr);
  EXPECT_EQ(r.error().find<ApiError>()->Status, 502);
}

// Requests of one client, from whichever thread, go over one kept-alive
// connection instead of a new one each.
TEST(ApiClient, ReusesOneConnectionAcrossRequestsAndThreads) {
  std::mutex mu;
  std::set<int> ports;
  int requests = 0;
  auto srv = HttpServer::listen("127.0.0.1", 0, [&](const ServerRequest& r) {
    std::lock_guard lk(mu);
    ports.insert(r.remotePort);
    ++requests;
    return ServerResponse::json(200, "{}");
  });
  ASSERT_TRUE(srv);
  ApiClient client("http://127.0.0.1:" + std::to_string((*srv)->port()));
  for (int i = 0; i < 10; ++i) {
    std::thread t([&] {
      EXPECT_TRUE(client.Heartbeat("tok"));
      EXPECT_TRUE(client.GetCommands("tok"));
    });
    t.join();
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(requests, 20);
  EXPECT_EQ(ports.size(), 1u);
}

TEST(ApiClient, RepliesThatAreNotRecordsAreErrors) {
  FakeService svc;
  ApiClient client(svc.base());
  for (std::string body : {"", "  \n", "null", "[]", "\"x\"", "{\"source\":"}) {
    SCOPED_TRACE(body);
    svc.reply(200, body);
    auto r = client.GetPlaylist("tok");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find<ApiError>(), nullptr);
    EXPECT_FALSE(isAuthError(r.error()));
  }
  // Where no record is wanted, the body does not matter.
  svc.reply(200, "");
  EXPECT_TRUE(client.Heartbeat("tok"));
  svc.reply(204, "");
  EXPECT_TRUE(client.UploadLogs("tok", "x"));
}

TEST(ApiClient, DecodesFirstJsonValueInAnyLetterCase) {
  FakeService svc;
  ApiClient client(svc.base());
  svc.reply(200, R"(  {"PLAYLIST":{"Id":"p1","items":[{"LAYOUTID":"L1","durationseconds":15},
      {"layoutId":"L2","durationSeconds":"20","orderIndex":1.0}]},
      "Source":"schedule","fallbackVideoURL":"https://v/f.mp4","PlayerEnabled":false}
      {"source":"second value"} trailing garbage)");
  auto r = client.GetPlaylist("tok");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->playlist);
  EXPECT_EQ(r->playlist->id, "p1");
  ASSERT_EQ(r->playlist->items.size(), 2u);
  EXPECT_EQ(r->playlist->items[0].layoutId, "L1");
  EXPECT_EQ(r->playlist->items[0].durationSeconds, 15);
  EXPECT_EQ(r->playlist->items[1].layoutId, "L2");
  EXPECT_EQ(r->playlist->items[1].durationSeconds, 0);  // a text is not a number
  EXPECT_EQ(r->playlist->items[1].orderIndex, 1);
  EXPECT_EQ(r->source, "schedule");
  EXPECT_EQ(r->fallbackVideoUrl, "https://v/f.mp4");
  EXPECT_EQ(r->playerEnabled, std::optional<bool>(false));
}

TEST(ApiClient, ActiveOverride) {
  FakeService svc;
  ApiClient client(svc.base());
  struct Case {
    std::string body;
    bool present;
  } cases[] = {
      {R"({"override":null})", false},
      {R"({})", false},
      {R"({"override":"soon"})", false},
      {R"({"Override":{"TriggerId":"t1","layoutId":"L9","expiresAt":"2026-01-02T03:04:05Z"}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    svc.reply(200, c.body);
    auto r = client.GetActiveOverride("tok");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->has_value(), c.present);
    if (c.present) {
      EXPECT_EQ((*r)->triggerId, "t1");
      EXPECT_EQ((*r)->layoutId, "L9");
      EXPECT_EQ((*r)->expiresAt, "2026-01-02T03:04:05Z");
    }
  }
}

TEST(ApiClient, UnwrapsLayoutCamerasAndTokens) {
  FakeService svc;
  ApiClient client(svc.base());
  svc.route("/player/layouts/L1",
            {200, R"({"layout":{"id":"L1","canvasWidth":1920,"pages":[{"id":"pg","durationSec":8,
                "widgets":[{"id":"w","type":"text","x":5,"configJson":{"text":"hi","size":12}}]}]}})"});
  svc.route("/player/cameras", {200, R"({"cameras":[{"id":"c1","streamUrl":"rtsp://cam/1","demographics":true},
                                                     {"id":"c2","deviceName":"USB Cam"}]})"});
  svc.route("/player/remote-support/s1/token", {200, R"({"playerToken":"pt","expiresAt":"2026-01-01T00:00:00Z"})"});
  svc.route("/player/commands", {200, R"({"playerId":"p","commands":[{"id":"c","type":"reboot","payload":null},
                                                                     {"id":"d","type":"SET_VOLUME","payload":{"volume":30}}]})"});

  auto layout = client.GetLayout("tok", "L1");
  ASSERT_TRUE(layout) << layout.error().message();
  EXPECT_EQ(layout->id, "L1");
  EXPECT_EQ(layout->canvasWidth, 1920);
  ASSERT_EQ(layout->pages.size(), 1u);
  EXPECT_EQ(layout->pages[0].durationSec, 8);
  ASSERT_EQ(layout->pages[0].widgets.size(), 1u);
  EXPECT_EQ(layout->pages[0].widgets[0].configJson, Json::parse(R"({"text":"hi","size":12})"));

  auto cams = client.GetCameras("tok");
  ASSERT_TRUE(cams) << cams.error().message();
  ASSERT_EQ(cams->size(), 2u);
  EXPECT_EQ((*cams)[0].streamUrl, "rtsp://cam/1");
  EXPECT_TRUE((*cams)[0].demographics);
  EXPECT_EQ((*cams)[1].deviceName, "USB Cam");
  EXPECT_FALSE((*cams)[1].demographics);

  auto tok = client.GetRemoteSupportToken("tok", "s1");
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(tok->playerToken, "pt");

  auto cmds = client.GetCommands("tok");
  ASSERT_TRUE(cmds) << cmds.error().message();
  ASSERT_EQ(cmds->commands.size(), 2u);
  EXPECT_TRUE(cmds->commands[0].payload.is_null());
  EXPECT_EQ(cmds->commands[1].payload, Json::parse(R"({"volume":30})"));
}

TEST(ApiClient, FollowsRedirects) {
  FakeService svc;
  ApiClient client(svc.base());
  svc.route("/player/playlist", {302, "", {{"Location", "/moved/playlist"}}});
  svc.route("/moved/playlist", {200, R"({"source":"moved"})"});
  auto r = client.GetPlaylist("tok");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->source, "moved");
  EXPECT_EQ(svc.last().target, "/moved/playlist");
}

TEST(ApiClient, TransportFailureIsAnErrorWithoutSecrets) {
  const int port = ostrel::testing::freePort();  // nobody listens there
  ApiClient client("http://127.0.0.1:" + std::to_string(port));
  auto r = client.PairStatus("CODE1", "dev1", "hunter2-secret");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find<ApiError>(), nullptr);
  EXPECT_FALSE(isAuthError(r.error()));
  EXPECT_THAT(r.error().message(), HasSubstr("/api/pair/status?deviceId=dev1&pairingCode=CODE1&requestSecret=xxxxx"));
  EXPECT_THAT(r.error().message(), Not(HasSubstr("hunter2")));

  ApiClient withUser("http://user:pa55word@127.0.0.1:" + std::to_string(port) + "/x");
  auto h = withUser.Heartbeat("tok");
  ASSERT_FALSE(h);
  EXPECT_THAT(h.error().message(), Not(HasSubstr("pa55word")));
  EXPECT_THAT(h.error().message(), HasSubstr("user:xxxxx@127.0.0.1"));

  // An address too long to quote whole is cut, and a secret in the part
  // that is quoted is still masked.
  auto longSecret = client.PairStatus("CODE1", "dev1", "hunter2" + std::string(400, 's'));
  ASSERT_FALSE(longSecret);
  EXPECT_LT(longSecret.error().message().size(), 600u);
  EXPECT_THAT(longSecret.error().message(), HasSubstr("requestSecret=xxxxx"));
  EXPECT_THAT(longSecret.error().message(), Not(HasSubstr("hunter2")));
}

TEST(ApiClient, TimeLimitCoversTheWholeRequest) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ServerOptions opts;
  opts.threads = 2;
  auto srv = HttpServer::listen(
      "127.0.0.1", 0,
      [&](const ServerRequest&) {
        std::unique_lock lk(mu);
        cv.wait_for(lk, 5s, [&] { return release; });
        return ServerResponse::json(200, "{}");
      },
      opts);
  ASSERT_TRUE(srv);
  ApiClient client("http://127.0.0.1:" + std::to_string((*srv)->port()), 200ms);
  EXPECT_EQ(client.timeout(), 200ms);
  EXPECT_EQ(ApiClient("http://x").timeout(), 20s);
  auto start = std::chrono::steady_clock::now();
  auto r = client.GetCommands("tok");
  auto took = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find<HttpTimeout>(), nullptr) << r.error().message();
  EXPECT_LT(took, 3s);
  EXPECT_GE(took, 150ms);
}

TEST(ApiClient, LargeBodiesGoOutAtOnceAndInvalidUtf8IsReplaced) {
  FakeService svc;
  // A generous limit: the check below is on the headers, and a slow
  // loopback (Wine's, say) may take seconds for the whole body.
  ApiClient client(svc.base(), 120s);
  std::string image(2 * 1024 * 1024, 'A');
  auto sent = client.UploadScreenshot("tok", image, "image/jpeg");
  ASSERT_TRUE(sent) << sent.error().message();
  // With "Expect: 100-continue", libcurl would hold the body back for a
  // second, waiting for an interim reply that this server never sends.
  ServerRequest got = svc.last();
  EXPECT_FALSE(hasHeader(got, "Expect"));
  EXPECT_EQ(Json::parse(got.body)["imageBase64"].get<std::string>().size(), image.size());

  ASSERT_TRUE(client.UploadLogs("tok", "bad \xff\xfe byte"));
  EXPECT_EQ(Json::parse(svc.last().body)["text"], "bad \xEF\xBF\xBD\xEF\xBF\xBD byte");
}

TEST(ApiClient, ConcurrentRequestsFromSharedClient) {
  ServerOptions opts;
  opts.threads = 2;
  FakeService svc(opts);
  svc.reply(200, R"({"source":"s"})");
  const ApiClient client(svc.base());
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < 5; ++n)
        if (auto r = client.GetPlaylist("tok"); r && r->source == "s") ++ok;
    });
  threads.clear();
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(svc.requests().size(), 20u);
}
