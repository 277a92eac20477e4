// Remote-support sessions: the admin start, the player's credential and
// failure reports, the player and operator sockets with their checks, what
// the relay passes between them, the replacement of a player connection and
// the end of a session at its expiry.
#include <algorithm>

#include "sockets.hpp"
#include "support/process.hpp"

namespace ostrel::service::testing {
namespace {

const std::string kJpeg = std::string("\xff\xd8\xff\xe0", 4) + std::string(2000, 'p') + std::string("\xff\xd9", 2);

class RemoteRelayTest : public SocketTest {
protected:
  void SetUp() override {
    SocketTest::SetUp();
    start();
    tokenA = pairDevice("dev-a");
    tokenB = pairDevice("dev-b");
  }

  // Starts a session for the device; its id.
  std::string startSession(const std::string& deviceId, int seconds = 600) {
    auto r = admin("POST", "devices/" + deviceId + "/remote-support", Json{{"seconds", seconds}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("sessionId", "");
  }
  Reply tokenCall(const std::string& sessionId, const std::string& deviceToken) {
    return post("/player/remote-support/" + pathEscape(sessionId) + "/token", Json::object(), deviceToken);
  }
  std::string playerToken(const std::string& sessionId, const std::string& deviceToken) {
    auto r = tokenCall(sessionId, deviceToken);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("playerToken", "");
  }
  static std::string playerPath(const std::string& sessionId, const std::string& deviceToken) {
    return "/ws/remote/player?sessionId=" + formEscape(sessionId) + "&token=" + formEscape(deviceToken);
  }
  static std::vector<std::string> playerProtocols(const std::string& playerTok) {
    return {"zarnith-remote", "player." + playerTok};
  }
  Socket dialPlayer(const std::string& sessionId) {
    auto ws = mustDial(playerPath(sessionId, tokenA), playerProtocols(playerToken(sessionId, tokenA)));
    if (ws) {
      EXPECT_EQ(ws->subprotocol(), "zarnith-remote");
    }
    return ws;
  }
  std::string operatorPath(const std::string& sessionId, const std::string& t) {
    return "/ws/remote/operator?sessionId=" + formEscape(sessionId) + "&ticket=" + formEscape(t);
  }
  Socket dialOperator(const std::string& sessionId) { return mustDial(operatorPath(sessionId, ticket())); }
  Json session(const std::string& sessionId) {
    const Json all = admin("GET", "remote-support").json();
    for (const auto& s : all["sessions"])
      if (s["sessionId"] == sessionId) return s;
    return Json();
  }
  // Waits until the relay has taken n operators into the session.
  bool awaitOperators(const std::string& sessionId, int n) {
    return ostrel::testing::eventually([&] { return session(sessionId)["operators"] == n; });
  }
  static std::string note(const std::string& state) { return Json{{"type", "relay"}, {"state", state}}.dump(); }

  std::string tokenA, tokenB;
};

TEST_F(RemoteRelayTest, AnAdminStartQueuesTheCommandAndTheDeviceGetsItsCredential) {
  auto started = admin("POST", "devices/dev-a/remote-support", Json{{"seconds", 120}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string sid = started.json()["sessionId"];
  const std::string expiresAt = formatRfc3339Utc(clock.now() + std::chrono::seconds(120));
  EXPECT_EQ(started.json()["expiresAt"], expiresAt);
  Json cmd = get("/player/commands", tokenA).json()["commands"][0];
  EXPECT_EQ(cmd["id"], started.json()["commandId"]);
  EXPECT_EQ(cmd["type"], "REMOTE_SUPPORT_START");
  EXPECT_EQ(cmd["payload"], (Json{{"sessionId", sid}, {"expiresAt", expiresAt}}));

  // Without seconds, ten minutes; out of range or not whole, refused.
  auto byDefault = admin("POST", "devices/dev-b/remote-support", Json::object());
  ASSERT_EQ(byDefault.status, 200) << byDefault.body;
  EXPECT_EQ(byDefault.json()["expiresAt"], formatRfc3339Utc(clock.now() + std::chrono::seconds(600)));
  for (const Json& bad : {Json{{"seconds", 9}}, Json{{"seconds", 86401}}, Json{{"seconds", "60"}}, Json{{"seconds", 1.5}}})
    EXPECT_EQ(admin("POST", "devices/dev-a/remote-support", bad).status, 400) << bad.dump();
  EXPECT_EQ(admin("POST", "devices/nobody/remote-support", Json::object()).status, 404);

  // The credential: random, URL-safe, at least 32 bytes; a new one each time.
  auto t = tokenCall(sid, tokenA);
  ASSERT_EQ(t.status, 200) << t.body;
  const std::string first = t.json()["playerToken"];
  EXPECT_GE(first.size(), 43u) << first;
  EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
  })) << first;
  EXPECT_EQ(t.json()["expiresAt"], expiresAt);
  EXPECT_NE(playerToken(sid, tokenA), first);

  struct Case {
    const char* name;
    std::string sessionId, deviceToken;
    long status;
  };
  const std::vector<Case> cases = {
      {"another device's session", sid, tokenB, 404},
      {"an unknown session", "rs-nothing", tokenA, 404},
      {"no device token", sid, "", 401},
      {"a made-up device token", sid, "not-a-token", 401},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenCall(c.sessionId, c.deviceToken).status, c.status) << c.name;
  clock.advance(std::chrono::seconds(120));
  EXPECT_EQ(tokenCall(sid, tokenA).status, 410);
}

TEST_F(RemoteRelayTest, AFailureIsRecordedWithItsTime) {
  const std::string sid = startSession("dev-a");
  clock.advance(std::chrono::seconds(5));
  auto failed = post("/player/remote-support/" + pathEscape(sid) + "/failure",
                     Json{{"reason", "relay disconnected: EOF"}}, tokenA);
  ASSERT_EQ(failed.status, 200) << failed.body;
  Json s = session(sid);
  ASSERT_FALSE(s.is_null());
  ASSERT_EQ(s["failures"].size(), 1u);
  EXPECT_EQ(s["failures"][0]["reason"], "relay disconnected: EOF");
  EXPECT_EQ(s["failures"][0]["at"], formatRfc3339Utc(clock.now()));
  EXPECT_EQ(s["failure"], "relay disconnected: EOF");
  auto records = admin("GET", "remote-support-failures").json()["remote-support-failures"];
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["data"]["sessionId"], sid);
  // Only the session's own device reports on it.
  EXPECT_EQ(post("/player/remote-support/" + sid + "/failure", Json{{"reason", "x"}}, tokenB).status, 404);
  EXPECT_EQ(post("/player/remote-support/rs-nothing/failure", Json{{"reason", "x"}}, tokenA).status, 404);
  EXPECT_EQ(session(sid)["failures"].size(), 1u);
}

TEST_F(RemoteRelayTest, ThePlayerSocketTakesOnlyTheDeviceWithTheSessionsToken) {
  const std::string sid = startSession("dev-a", 60);
  const std::string before = playerToken(sid, tokenA);
  const std::string current = playerToken(sid, tokenA);  // the newer one replaces it
  const std::string otherSid = startSession("dev-b");
  const std::string otherToken = playerToken(otherSid, tokenB);
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> protocols;
    int status;
  };
  const std::vector<Case> cases = {
      {"no device token", "/ws/remote/player?sessionId=" + sid, playerProtocols(current), 401},
      {"a made-up device token", playerPath(sid, "made-up"), playerProtocols(current), 401},
      {"another device's token", playerPath(sid, tokenB), playerProtocols(current), 403},
      {"an unknown session", playerPath("rs-nothing", tokenA), playerProtocols(current), 404},
      {"no player token", playerPath(sid, tokenA), {"zarnith-remote"}, 401},
      {"a wrong player token", playerPath(sid, tokenA), playerProtocols(current + "x"), 401},
      {"the replaced player token", playerPath(sid, tokenA), playerProtocols(before), 401},
      {"another session's player token", playerPath(sid, tokenA), playerProtocols(otherToken), 401},
  };
  for (const auto& c : cases) EXPECT_EQ(refusedWith(c.path, c.protocols), c.status) << c.name;

  auto ws = mustDial(playerPath(sid, tokenA), playerProtocols(current));
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->subprotocol(), "zarnith-remote");
  ws->close();
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(refusedWith(playerPath(sid, tokenA), playerProtocols(current)), 410);
}

TEST_F(RemoteRelayTest, TheOperatorSocketTakesOneUnusedTicketForALiveSession) {
  const std::string sid = startSession("dev-a", 120);
  const std::string used = ticket();
  auto first = mustDial(operatorPath(sid, used));
  ASSERT_TRUE(first);
  EXPECT_EQ(refusedWith(operatorPath(sid, used)), 401);  // used up

  const std::string stale = ticket();
  clock.advance(std::chrono::seconds(61));
  struct Case {
    const char* name;
    std::string path;
    int status;
  };
  const std::vector<Case> cases = {
      {"no ticket", "/ws/remote/operator?sessionId=" + sid, 401},
      {"a made-up ticket", operatorPath(sid, "0123456789abcdef"), 401},
      {"a ticket past its minute", operatorPath(sid, stale), 401},
      {"an unknown session", operatorPath("rs-nothing", ticket()), 404},
  };
  for (const auto& c : cases) EXPECT_EQ(refusedWith(c.path), c.status) << c.name;
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(refusedWith(operatorPath(sid, ticket())), 410);

  // Other addresses under /ws/ are not sockets; the sockets take only
  // upgrades.
  EXPECT_EQ(refusedWith("/ws/remote/nothing?ticket=" + ticket()), 404);
  EXPECT_EQ(get("/ws/producer").status, 426);
  EXPECT_EQ(get("/ws/elsewhere").status, 404);
}

TEST_F(RemoteRelayTest, PicturesGoToEveryOperatorAndInputGoesToThePlayer) {
  ::testing::internal::CaptureStdout();
  const std::string sid = startSession("dev-a");
  auto early = dialOperator(sid);
  ASSERT_TRUE(early);
  ASSERT_TRUE(awaitOperators(sid, 1));
  const std::string playerTok = playerToken(sid, tokenA);
  auto player = mustDial(playerPath(sid, tokenA), playerProtocols(playerTok));
  ASSERT_TRUE(player);
  EXPECT_EQ(nextText(*early), note("player-connected"));
  const std::string lateTicket = ticket();
  auto late = mustDial(operatorPath(sid, lateTicket));
  ASSERT_TRUE(late);
  // A late operator learns that the player is there.
  EXPECT_EQ(nextText(*late), note("player-connected"));

  const std::string status = R"({"type":"status","state":"connected"})";
  ASSERT_TRUE(player->writeText(status));
  ASSERT_TRUE(player->writeBinary(kJpeg));
  const std::string error = R"({"type":"error","message":"invalid pointer position"})";
  ASSERT_TRUE(player->writeText(error));
  for (WebSocket* op : {early.get(), late.get()}) {
    EXPECT_EQ(nextText(*op), status);
    auto picture = next(*op);
    ASSERT_TRUE(picture) << picture.error().message();
    EXPECT_TRUE(picture->binary);
    EXPECT_EQ(picture->data, kJpeg);
    EXPECT_EQ(nextText(*op), error);
  }

  // Input, and whatever else an operator sends up to 1 MiB, reaches the
  // player as it came.
  struct Case {
    std::string data;
    bool binary;
  };
  const std::vector<Case> inputs = {
      {R"({"type":"pointer","action":"move","x":0.25,"y":0.75,"button":0})", false},
      {R"({"type":"key","action":"down","code":"KeyA","key":"a"})", false},
      {std::string(5000, 'k'), false},
      {"not json", false},
      {std::string("\x01\x02", 2), true},
  };
  for (const auto& in : inputs) {
    ASSERT_TRUE(in.binary ? late->writeBinary(in.data) : late->writeText(in.data));
    auto got = next(*player);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->binary, in.binary);
    EXPECT_EQ(got->data, in.data);
  }

  Json s = session(sid);
  EXPECT_EQ(s["playerConnected"], true);
  EXPECT_EQ(s["operators"], 2);
  EXPECT_EQ(s["framesFromPlayer"], 1);
  EXPECT_EQ(s["lastFrameAt"], formatRfc3339Utc(clock.now()));
  EXPECT_EQ(s["statusSeen"], Json::array({"connected"}));
  EXPECT_EQ(s["errorsFromPlayer"], Json::array({"invalid pointer position"}));
  const std::string list = admin("GET", "remote-support").body;

  player->close();
  EXPECT_EQ(nextText(*early), note("player-disconnected"));
  EXPECT_EQ(nextText(*late), note("player-disconnected"));
  // No secret in the admin list or in anything the service printed.
  const std::string printed = ::testing::internal::GetCapturedStdout();
  for (const std::string& secret : {tokenA, playerTok, lateTicket}) {
    EXPECT_EQ(list.find(secret), std::string::npos);
    EXPECT_EQ(printed.find(secret), std::string::npos);
  }
}

TEST_F(RemoteRelayTest, ANewerPlayerConnectionReplacesTheOlder) {
  const std::string sid = startSession("dev-a");
  auto op = dialOperator(sid);
  ASSERT_TRUE(op);
  ASSERT_TRUE(awaitOperators(sid, 1));
  auto older = dialPlayer(sid);
  ASSERT_TRUE(older);
  EXPECT_EQ(nextText(*op), note("player-connected"));
  auto newer = dialPlayer(sid);
  ASSERT_TRUE(newer);
  EXPECT_EQ(nextText(*op), note("player-connected"));
  EXPECT_EQ(closeCode(*older), 4001);

  // Input goes to the newer connection; the older one's end is no
  // disconnection: the next thing the operator hears is the newer's picture.
  ASSERT_TRUE(op->writeText(R"({"type":"wheel","deltaY":100})"));
  EXPECT_EQ(nextText(*newer), R"({"type":"wheel","deltaY":100})");
  ASSERT_TRUE(newer->writeBinary(kJpeg));
  auto m = next(*op);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->binary);
  EXPECT_EQ(session(sid)["playerConnected"], true);
}

TEST_F(RemoteRelayTest, AtItsExpiryASessionClosesBothSides) {
  struct Case {
    const char* name;
    bool sweep;  // else: a message after the expiry finds it
  };
  for (const Case c : {Case{"the periodic sweep", true}, Case{"a message after the expiry", false}}) {
    SCOPED_TRACE(c.name);
    const std::string sid = startSession("dev-a", 60);
    auto player = dialPlayer(sid);
    ASSERT_TRUE(player);
    auto op = dialOperator(sid);
    ASSERT_TRUE(op);
    EXPECT_EQ(nextText(*op), note("player-connected"));

    clock.advance(std::chrono::seconds(59));
    service->sweep();
    ASSERT_TRUE(op->writeText(R"({"type":"key","action":"up","code":"KeyB","key":"b"})"));
    EXPECT_EQ(nextText(*player), R"({"type":"key","action":"up","code":"KeyB","key":"b"})");

    clock.advance(std::chrono::seconds(1));
    if (c.sweep) service->sweep();
    else ASSERT_TRUE(player->writeBinary(kJpeg));
    EXPECT_EQ(nextText(*op), note("expired"));
    EXPECT_EQ(closeCode(*op), 1000);
    EXPECT_EQ(closeCode(*player), 1000);
    Json s = session(sid);
    EXPECT_EQ(s["expired"], true);
    EXPECT_EQ(s["playerConnected"], false);
    EXPECT_EQ(s["operators"], 0);
    EXPECT_EQ(s["framesFromPlayer"], 0);  // the late picture was not passed on
  }
}

TEST_F(RemoteRelayTest, SessionsAreForgottenADayAfterTheirExpiry) {
  const std::string sid = startSession("dev-a", 60);
  clock.advance(std::chrono::hours(24));
  service->sweep();
  EXPECT_FALSE(session(sid).is_null());
  clock.advance(std::chrono::seconds(60));
  service->sweep();
  EXPECT_TRUE(session(sid).is_null());
}

}  // namespace
}  // namespace ostrel::service::testing
