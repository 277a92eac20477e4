#include "remote/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>

#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "config/config_store.hpp"
#include "remote/jpeg_stream.hpp"
#include "remote/pointer.hpp"
#include "support/fake_service.hpp"
#include "support/process.hpp"

namespace ostrel::remote {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::eventually;
using ostrel::testing::FakeService;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One relay connection as the player sees it, with the relay's side for
// the test: what the player wrote, and what the relay sends it.
struct RelayState {
  std::mutex mu;
  std::condition_variable cv;
  std::string address;
  std::vector<std::string> subprotocols;
  std::vector<std::string> texts;
  std::vector<std::string> pictures;
  std::deque<Result<WebSocketMessage>> incoming;
  bool closed = false;

  void send(std::string data, bool binary = false) {
    std::lock_guard lk(mu);
    incoming.push_back(WebSocketMessage{std::move(data), binary});
    cv.notify_all();
  }
  void drop(std::string why) {
    std::lock_guard lk(mu);
    incoming.push_back(fail(std::move(why)));
    cv.notify_all();
  }
  std::vector<std::string> textsSeen() {
    std::lock_guard lk(mu);
    return texts;
  }
  std::vector<std::string> picturesSeen() {
    std::lock_guard lk(mu);
    return pictures;
  }
  bool isClosed() {
    std::lock_guard lk(mu);
    return closed;
  }
};

class FakeRelay final : public RelayConnection {
public:
  explicit FakeRelay(std::shared_ptr<RelayState> s) : s_(std::move(s)) {}
  Result<void> writeText(std::string_view text) override { return write(s_->texts, text); }
  Result<void> writeBinary(std::string_view bytes) override { return write(s_->pictures, bytes); }
  Result<WebSocketMessage> read() override {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->closed || !s_->incoming.empty(); });
    if (!s_->incoming.empty()) {
      auto m = std::move(s_->incoming.front());
      s_->incoming.pop_front();
      return m;
    }
    return fail("use of closed connection");
  }
  void close() override {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }

private:
  Result<void> write(std::vector<std::string>& into, std::string_view data) {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return fail("use of closed connection");
    into.emplace_back(data);
    return {};
  }
  std::shared_ptr<RelayState> s_;
};

// The desktop: pictures the test hands out, one stream per capture.
struct DesktopStream {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> pending;
  std::optional<Error> failWith;
  int started = 0;
  int running = 0;

  void show(std::string picture) {
    std::lock_guard lk(mu);
    pending.push_back(std::move(picture));
    cv.notify_all();
  }
  void breakWith(std::string why) {
    std::lock_guard lk(mu);
    failWith = Error(std::move(why));
    cv.notify_all();
  }
  int runningNow() {
    std::lock_guard lk(mu);
    return running;
  }

  Result<void> run(const Context& ctx, const PictureSink& send) {
    auto woken = ctx.onDone([this] {
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    ++started;
    ++running;
    struct Leave {
      int& n;
      ~Leave() { --n; }
    } leave{running};
    for (;;) {
      cv.wait(lk, [&] { return ctx.done() || failWith || !pending.empty(); });
      if (ctx.done()) return {};
      if (failWith) return fail(*failWith);
      std::string pic = std::move(pending.front());
      pending.pop_front();
      lk.unlock();
      auto r = send(std::move(pic));
      lk.lock();
      if (!r) return r;
    }
  }
};

// Records what the operator did; refuses what the real machine refuses.
struct RecordingInput final : RemoteInputSink {
  struct Log {
    std::mutex mu;
    std::vector<std::string> calls;
    void add(std::string s) {
      std::lock_guard lk(mu);
      calls.push_back(std::move(s));
    }
    std::vector<std::string> all() {
      std::lock_guard lk(mu);
      return calls;
    }
  };
  explicit RecordingInput(std::shared_ptr<Log> l) : log(std::move(l)) {}
  Result<void> pointer(const RemoteInput& in) override {
    auto at = pointerTarget(in.x, in.y, Desktop{0, 0, 1920, 1080, 1920, 1080});
    if (!at) return fail(at.error());
    log->add("pointer " + in.action + " " + std::to_string(at->x) + "," + std::to_string(at->y));
    if (auto f = mouseButtonFlags(in.action, in.button); !f) return fail(f.error());
    return {};
  }
  Result<void> wheel(const RemoteInput& in) override {
    log->add("wheel " + std::to_string(wheelAmount(in.deltaY)));
    return {};
  }
  Result<void> key(const RemoteInput& in) override {
    log->add("key " + in.action + " " + in.code);
    return {};
  }
  std::shared_ptr<Log> log;
};

std::string picture(size_t bodyBytes, char fill = 'x') {
  return std::string("\xFF\xD8", 2) + std::string(bodyBytes, fill) + std::string("\xFF\xD9", 2);
}

class RemoteSessionTest : public ::testing::Test {
protected:
  RemoteSessionTest()
      : config_(Config{}, (dir_ / "config.json").string()), client_(service_.url()) {
    config_.update([&](Config& c) { c.apiBaseUrl = service_.url() + "/"; });
    service_.script("/player/remote-support/s1/token", {{200, R"({"playerToken":"pt-1","expiresAt":"x"})"}});
    service_.script("/player/remote-support/s2/token", {{200, R"({"playerToken":"pt-2"})"}});
    service_.script("/player/remote-support/s1/failure", {{200, "{}"}});
    service_.script("/player/remote-support/s2/failure", {{200, "{}"}});
  }
  ~RemoteSessionTest() override { remote_.reset(); }

  RemoteSupport& remote() {
    if (!remote_) {
      remote_ = std::make_unique<RemoteSupport>(RemoteSupportDeps{
          .client = client_,
          .config = config_,
          .usableToken = [this]() -> std::optional<std::string> {
            std::lock_guard lk(mu_);
            return token_;
          },
          .invalidateToken =
              [this](const std::string& why) {
                std::lock_guard lk(mu_);
                invalidated_.push_back(why);
              },
          .ffmpegBin = [] { return std::string(); },
          .openInput = [this]() -> Result<std::unique_ptr<RemoteInputSink>> {
            return std::unique_ptr<RemoteInputSink>(std::make_unique<RecordingInput>(input_));
          },
          .clock = clock_,
          .dial = [this](const Context&, const std::string& address, Duration limit,
                         const std::vector<std::string>& protocols) -> Result<std::unique_ptr<RelayConnection>> {
            EXPECT_EQ(limit, std::chrono::duration_cast<Duration>(12s));
            auto s = std::make_shared<RelayState>();
            s->address = address;
            s->subprotocols = protocols;
            std::lock_guard lk(mu_);
            if (dialFails_) return fail("dial tcp: connection refused");
            relays_.push_back(s);
            return std::unique_ptr<RelayConnection>(std::make_unique<FakeRelay>(s));
          },
          .streamDesktop = [this](const Context& ctx, const PictureSink& send) {
            std::shared_ptr<DesktopStream> d;
            {
              std::lock_guard lk(mu_);
              desktops_.push_back(std::make_shared<DesktopStream>());
              d = desktops_.back();
            }
            return d->run(ctx, send);
          }});
    }
    return *remote_;
  }

  std::string expiresIn(Duration d) { return formatRfc3339Utc(clock_.now() + std::chrono::duration_cast<std::chrono::seconds>(d)); }

  // Runs the command's row as the dispatcher does.
  std::pair<std::string, Json> command(const Json& payload) {
    const std::string token = "dev-token", id = "cmd-1";
    Json result = Json::object();
    std::string error;
    std::function<void()> after;
    CommandCall call{token, id, payload, result, error, after};
    remote().commandRow()(call);
    return {error, result};
  }

  std::shared_ptr<RelayState> relay(size_t i) {
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lk(mu_);
      return relays_.size() > i;
    }));
    std::lock_guard lk(mu_);
    return relays_.size() > i ? relays_[i] : std::make_shared<RelayState>();
  }
  std::shared_ptr<DesktopStream> desktop(size_t i) {
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lk(mu_);
      return desktops_.size() > i;
    }));
    std::lock_guard lk(mu_);
    return desktops_.size() > i ? desktops_[i] : std::make_shared<DesktopStream>();
  }
  void start(const std::string& session) {
    auto [error, result] = command(Json{{"sessionId", session}, {"expiresAt", expiresIn(10min)}});
    ASSERT_EQ(error, "");
  }
  std::vector<std::string> failureReasons(const std::string& session) {
    std::vector<std::string> out;
    for (const auto& r : service_.seen("/player/remote-support/" + session + "/failure"))
      out.push_back(Json::parse(r.body).value("reason", ""));
    return out;
  }

  ostrel::testing::TempDir dirHolder_;
  std::filesystem::path dir_ = dirHolder_.path();
  ManualClock clock_;
  FakeService service_;
  ConfigStore config_;
  ApiClient client_;
  std::mutex mu_;
  std::optional<std::string> token_ = "dev-token";
  bool dialFails_ = false;
  std::vector<std::string> invalidated_;
  std::vector<std::shared_ptr<RelayState>> relays_;
  std::vector<std::shared_ptr<DesktopStream>> desktops_;
  std::shared_ptr<RecordingInput::Log> input_ = std::make_shared<RecordingInput::Log>();
  std::unique_ptr<RemoteSupport> remote_;
};

TEST_F(RemoteSessionTest, StartsRefusedBeforeAnyServiceCall) {
  struct Case {
    const char* name;
    Json payload;
    const char* error;
  } cases[] = {
      {"nothing", Json::object(), "remote support session credentials missing"},
      {"no expiry", Json{{"sessionId", "s1"}}, "remote support session credentials missing"},
      {"an id that is no text", Json{{"sessionId", 7}, {"expiresAt", expiresIn(10min)}},
       "remote support session credentials missing"},
      {"an empty id", Json{{"sessionId", ""}, {"expiresAt", expiresIn(10min)}},
       "remote support session credentials missing"},
      {"an unreadable expiry", Json{{"sessionId", "s1"}, {"expiresAt", "tomorrow"}},
       "remote support session is invalid or expired"},
      {"an expiry a second ago", Json{{"sessionId", "s1"}, {"expiresAt", expiresIn(-1s)}},
       "remote support session is invalid or expired"},
  };
  for (const auto& c : cases) {
    auto [error, result] = command(c.payload);
    EXPECT_EQ(error, c.error) << c.name;
  }
  EXPECT_TRUE(service_.seen("/player/remote-support/s1/token").empty());
  EXPECT_EQ(remote().generation(), 0u);
}

TEST_F(RemoteSessionTest, CredentialFailuresFailTheCommand) {
  service_.script("/player/remote-support/gone/token", {{404, R"({"error":"no such session"})"}});
  service_.script("/player/remote-support/blank/token", {{200, R"({"playerToken":""})"}});
  service_.script("/player/remote-support/denied/token", {{401, R"({"error":"bad token"})"}});
  auto [gone, r1] = command(Json{{"sessionId", "gone"}, {"expiresAt", expiresIn(10min)}});
  EXPECT_THAT(gone, HasSubstr("404"));
  auto [blank, r2] = command(Json{{"sessionId", "blank"}, {"expiresAt", expiresIn(10min)}});
  EXPECT_EQ(blank, "remote support token missing");
  auto [denied, r3] = command(Json{{"sessionId", "denied"}, {"expiresAt", expiresIn(10min)}});
  EXPECT_FALSE(denied.empty());
  {
    std::lock_guard lk(mu_);
    EXPECT_THAT(invalidated_, ElementsAre("remote support token auth failed"));
  }
  EXPECT_EQ(remote().generation(), 0u);
  // The credential request went with the device token, for the session.
  auto seen = service_.seen("/player/remote-support/gone/token");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer dev-token");
}

TEST_F(RemoteSessionTest, SessionStreamsTheDesktopAndPlaysTheOperatorsInput) {
  const std::string expires = expiresIn(10min);
  auto [error, result] = command(Json{{"sessionId", "s1"}, {"expiresAt", expires}});
  ASSERT_EQ(error, "");
  EXPECT_EQ(result, (Json{{"sessionId", "s1"}, {"expiresAt", expires}, {"connecting", true}}));

  auto r = relay(0);
  EXPECT_EQ(r->address, "ws" + service_.url().substr(4) + "/ws/remote/player?sessionId=s1&token=dev-token");
  EXPECT_THAT(r->subprotocols, ElementsAre("zarnith-remote", "player.pt-1"));
  ASSERT_TRUE(eventually([&] { return !r->textsSeen().empty(); }));
  EXPECT_EQ(Json::parse(r->textsSeen()[0]), (Json{{"type", "status"}, {"state", "connected"}}));

  // Pictures go out whole; an empty one and one over the limit are dropped.
  auto d = desktop(0);
  const std::string small = picture(100), largest = picture(kMaxRemoteFrame - 4);
  d->show(small);
  d->show("");
  d->show(picture(kMaxRemoteFrame - 3));
  d->show(largest);
  ASSERT_TRUE(eventually([&] { return r->picturesSeen().size() >= 2; }));
  EXPECT_EQ(r->picturesSeen(), (std::vector<std::string>{small, largest}));

  // Input is played in order; what cannot be played is answered, what does
  // not decode is ignored.
  r->send(R"({"type":"pointer","action":"move","x":1,"y":1})");
  r->send(R"({"type":"pointer","x":1.2,"y":0})");
  r->send(R"({"type":"key","code":"KeyA"})", true);                       // binary
  r->send(R"({"type":"key","code":"KeyB","pad":")" + std::string(5000, ' ') + "\"}");  // too long
  r->send("{not json");
  r->send(R"({"type":"pointer","action":"down","button":3,"x":0,"y":0})");
  r->send(R"({"type":"hover"})");
  r->send(R"({"type":"wheel","deltaY":-5000})");
  r->send(R"({"type":"key","action":"up","code":"Enter"})");
  ASSERT_TRUE(eventually([&] { return input_->all().size() >= 4; }));
  EXPECT_THAT(input_->all(), ElementsAre("pointer move 1919,1079", "pointer down 0,0", "wheel 960", "key up Enter"));
  ASSERT_TRUE(eventually([&] { return r->textsSeen().size() >= 4; }));
  std::vector<std::string> errors;
  for (size_t i = 1; i < r->textsSeen().size(); ++i) {
    Json m = Json::parse(r->textsSeen()[i]);
    EXPECT_EQ(m["type"], "error");
    errors.push_back(m["message"]);
  }
  EXPECT_THAT(errors, ElementsAre("invalid pointer position", "unsupported mouse button", "unsupported remote input"));
  EXPECT_TRUE(remote().sessionRunning());
  EXPECT_FALSE(r->isClosed());
}

TEST_F(RemoteSessionTest, ExpiryEndsTheSessionWithoutAFailure) {
  auto [error, result] = command(Json{{"sessionId", "s1"}, {"expiresAt", expiresIn(60s)}});
  ASSERT_EQ(error, "");
  auto r = relay(0);
  auto d = desktop(0);
  ASSERT_TRUE(eventually([&] { return d->runningNow() == 1; }));
  clock_.advance(59s);
  EXPECT_FALSE(r->isClosed());
  clock_.advance(2s);
  ASSERT_TRUE(eventually([&] { return !remote().sessionRunning(); }));
  EXPECT_TRUE(r->isClosed());
  ASSERT_TRUE(eventually([&] { return d->runningNow() == 0; }));
  EXPECT_TRUE(failureReasons("s1").empty());
}

TEST_F(RemoteSessionTest, ASecondStartReplacesTheFirstWithoutAFailure) {
  start("s1");
  auto first = relay(0);
  auto firstDesktop = desktop(0);
  ASSERT_TRUE(eventually([&] { return firstDesktop->runningNow() == 1; }));
  start("s2");
  auto second = relay(1);
  EXPECT_THAT(second->subprotocols, ElementsAre("zarnith-remote", "player.pt-2"));
  ASSERT_TRUE(eventually([&] { return first->isClosed(); }));
  ASSERT_TRUE(eventually([&] { return firstDesktop->runningNow() == 0; }));
  // The first session's end leaves the second one's standing.
  auto secondDesktop = desktop(1);
  secondDesktop->show(picture(10));
  ASSERT_TRUE(eventually([&] { return second->picturesSeen().size() == 1; }));
  EXPECT_EQ(remote().generation(), 2u);
  EXPECT_TRUE(remote().sessionRunning());
  EXPECT_FALSE(second->isClosed());
  EXPECT_TRUE(failureReasons("s1").empty());
}

TEST_F(RemoteSessionTest, ASessionThatBreaksIsReported) {
  ::testing::internal::CaptureStdout();
  // The capture stops.
  start("s1");
  desktop(0)->breakWith("remote frame exceeds size limit");
  ASSERT_TRUE(eventually([&] { return failureReasons("s1").size() == 1; }));
  EXPECT_THAT(failureReasons("s1"), ElementsAre("desktop capture stopped: remote frame exceeds size limit"));
  ASSERT_TRUE(eventually([&] { return !remote().sessionRunning(); }));
  EXPECT_TRUE(relay(0)->isClosed());

  // The relay goes away.
  start("s2");
  relay(1)->drop("websocket: close 1006 (abnormal closure)");
  ASSERT_TRUE(eventually([&] { return failureReasons("s2").size() == 1; }));
  EXPECT_THAT(failureReasons("s2"), ElementsAre("relay disconnected: websocket: close 1006 (abnormal closure)"));
  ASSERT_TRUE(eventually([&] { return desktop(1)->runningNow() == 0; }));

  // The relay cannot be reached.
  {
    std::lock_guard lk(mu_);
    dialFails_ = true;
  }
  service_.clear();
  start("s1");
  ASSERT_TRUE(eventually([&] { return failureReasons("s1").size() == 1; }));
  EXPECT_THAT(failureReasons("s1"), ElementsAre("relay connection failed: dial tcp: connection refused"));
  ASSERT_TRUE(eventually([&] { return !remote().sessionRunning(); }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("remote support: desktop capture stopped: remote frame exceeds size limit\n"));
  EXPECT_THAT(out, HasSubstr("remote support: relay connection failed: dial tcp: connection refused\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("dev-token")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("pt-1")));
}

TEST_F(RemoteSessionTest, WithoutADeviceTokenTheSessionEndsUnreported) {
  ::testing::internal::CaptureStdout();
  {
    std::lock_guard lk(mu_);
    token_.reset();
  }
  remote().startRemoteSupport("s1", "pt-1", clock_.now() + 10min);
  ASSERT_TRUE(eventually([&] { return !remote().sessionRunning(); }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("remote support: device is not paired\n"));
  EXPECT_TRUE(failureReasons("s1").empty());
  std::lock_guard lk(mu_);
  EXPECT_TRUE(relays_.empty());
}

TEST(RemoteRelayAddress, CarriesTheSessionAndTokenAsQueryValues) {
  EXPECT_EQ(remoteRelayAddress("https://api.example.com/", "a b/c", "t&k=1"),
            "wss://api.example.com/ws/remote/player?sessionId=a+b%2Fc&token=t%26k%3D1");
  EXPECT_EQ(remoteRelayAddress("http://localhost:3000", "s1", "tok"),
            "ws://localhost:3000/ws/remote/player?sessionId=s1&token=tok");
}

}  // namespace
}  // namespace ostrel::remote
