// Remote support end to end: the real player on a private X display, the
// real local service with its relay, and the test as the operator on the
// relay's operator side. The desktop arrives as JPEG pictures; the
// operator's pointer and keys land on the X display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>

#include "base/json.hpp"
#include "base/websocket_client.hpp"
#include "config/config.hpp"
#include "support/build_paths.hpp"
#include "support/kiosk_fixture.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "vision/jpeg_shrink.hpp"

using namespace ostrel;
using namespace ostrel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The pids of the ffmpeg processes capturing a display.
std::vector<long> capturesOf(const std::string& display) {
  std::vector<long> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = readAll(e.path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find("x11grab") != std::string::npos && cmd.find(" " + display + " ") != std::string::npos)
      out.push_back(std::stol(name));
  }
  return out;
}

class RemoteE2E : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(display_.started());
    service_.emplace(dir_.path(), std::vector<std::string>{"--auto-approve"});
    ASSERT_TRUE(service_->started()) << service_->output();
    const fs::path cfg = dir_.path() / "config.json";
    writeText(cfg, Json{{"apiBaseUrl", service_->url()},
                        {"renderer", "console"},
                        {"deviceId", deviceId_},
                        {"deviceName", "Remote e2e"},
                        {"commandIntervalSeconds", 1},
                        {"heartbeatIntervalSeconds", 5},
                        {"cacheDir", (dir_.path() / "cache").string()}}
                       .dump(2));
    auto env = baseEnv({{"OSTREL_PLAYER_CONFIG", cfg.string()},
                        {"ProgramData", (dir_.path() / "pd").string()},
                        {"XDG_CONFIG_HOME", (dir_.path() / "xdg").string()},
                        {"OSTREL_SINGLE_INSTANCE_PORT", std::to_string(freePort())},
                        {"DISPLAY", display_.name()}});
    player_.emplace(std::vector<std::string>{build::playerBin()}, env, dir_.path());
    ASSERT_TRUE(eventually([&] { return !loadConfig(cfg.string()).value_or(Config{}).token.empty(); }, 60s))
        << player_->out();
  }

  void TearDown() override {
    operators_.clear();
    if (player_) {
      player_->signal(SIGTERM);
      player_->waitExit(15s);
    }
  }

  // Starts a session at the service; its id.
  std::string startSession(int seconds = 600) {
    long status = 0;
    Json r = service_->send("POST", "/admin/devices/" + deviceId_ + "/remote-support", Json{{"seconds", seconds}},
                            &status);
    EXPECT_EQ(status, 200) << r.dump();
    return r.value("sessionId", "");
  }

  // The operator's side of a session.
  WebSocket* operatorOf(const std::string& sessionId) {
    Json t = service_->send("POST", "/admin/ws-ticket", Json::object());
    const std::string address = "ws://127.0.0.1:" + std::to_string(service_->port()) +
                                "/ws/remote/operator?sessionId=" + sessionId + "&ticket=" + t.value("ticket", "");
    auto ws = WebSocket::dial(Context::background(), address, std::chrono::seconds(10), {},
                              WebSocketOptions{.maxMessageBytes = 8 * 1024 * 1024});
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().message());
    if (!ws) return nullptr;
    operators_.push_back(std::move(*ws));
    return operators_.back().get();
  }

  // The next picture that reaches the operator; text messages on the way
  // are kept.
  std::optional<std::string> nextPicture(WebSocket& op) {
    for (int i = 0; i < 200; ++i) {
      auto m = op.read();
      if (!m) return std::nullopt;
      if (m->binary) return m->data;
      texts_.push_back(m->data);
    }
    return std::nullopt;
  }

  // Reads on until a text message holding text has come (or the stream
  // ends); pictures on the way are dropped.
  bool waitForText(WebSocket& op, const std::string& text) {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& t : texts_)
        if (t.find(text) != std::string::npos) return true;
      auto m = op.read();
      if (!m) return false;
      if (!m->binary) texts_.push_back(m->data);
    }
    return false;
  }

  Json sessionInfo(const std::string& sessionId) {
    Json all = service_->get("/admin/remote-support");
    for (const auto& s : all.value("sessions", Json::array()))
      if (s.value("sessionId", "") == sessionId) return s;
    return Json{};
  }

  std::pair<int, int> pointer() {
    ChildProcess p({findProgram("xdotool"), "getmouselocation", "--shell"}, baseEnv({{"DISPLAY", display_.name()}}),
                   dir_.path());
    p.waitExit(15s);
    std::smatch m;
    const std::string out = p.out();
    int x = -1, y = -1;
    if (std::regex_search(out, m, std::regex("X=(\\d+)"))) x = std::stoi(m[1]);
    if (std::regex_search(out, m, std::regex("Y=(\\d+)"))) y = std::stoi(m[1]);
    return {x, y};
  }

  TempDir dir_{"remote-e2e"};
  VirtualDisplay display_{dir_.path(), 1600, 900};
  const std::string deviceId_ = "remote-e2e-" + std::to_string(::getpid());
  std::optional<LocalService> service_;
  std::optional<ChildProcess> player_;
  std::vector<std::unique_ptr<WebSocket>> operators_;
  std::vector<std::string> texts_;
};

TEST_F(RemoteE2E, TheOperatorSeesTheDesktopAndMovesThePointer) {
  const std::string session = startSession();
  WebSocket* op = operatorOf(session);
  ASSERT_NE(op, nullptr);
  auto pic = nextPicture(*op);
  ASSERT_TRUE(pic) << player_->out();
  auto size = vision::jpegSize(*pic);
  ASSERT_TRUE(size);
  // The 1600x900 desktop scaled to 1280 wide.
  EXPECT_EQ(*size, std::make_pair(1280, 720));
  ASSERT_TRUE(nextPicture(*op));

  // A position as fractions of the desktop lands on its pixel.
  ASSERT_TRUE(op->writeText(R"({"type":"pointer","action":"move","x":0.25,"y":0.5})"));
  ASSERT_TRUE(eventually([&] { return pointer() == std::make_pair(400, 450); })) << pointer().first;
  ASSERT_TRUE(op->writeText(R"({"type":"pointer","action":"move","x":1,"y":1})"));
  ASSERT_TRUE(eventually([&] { return pointer() == std::make_pair(1599, 899); }));

  // Bad input is answered or ignored, and the session goes on.
  ASSERT_TRUE(op->writeText(R"({"type":"pointer","x":1.5,"y":0})"));
  ASSERT_TRUE(op->writeText(std::string(5000, '{')));
  ASSERT_TRUE(op->writeBinary("\x01\x02"));
  ASSERT_TRUE(op->writeText("not json"));
  ASSERT_TRUE(op->writeText(R"({"type":"key","code":"NoSuchKey","key":"two"})"));
  EXPECT_TRUE(waitForText(*op, "invalid pointer position"));
  // A flood of moves is played in order: the pointer ends at the last one.
  for (int i = 0; i < 2000; ++i) {
    const double f = (i % 97) / 96.0;
    ASSERT_TRUE(op->writeText(R"({"type":"pointer","action":"move","x":)" + std::to_string(f) + R"(,"y":)" +
                              std::to_string(1 - f) + "}"));
  }
  ASSERT_TRUE(op->writeText(R"({"type":"pointer","action":"move","x":0,"y":0})"));
  ASSERT_TRUE(eventually([&] { return pointer() == std::make_pair(0, 0); }))
      << player_->out() << sessionInfo(session).dump();
  EXPECT_TRUE(nextPicture(*op));
  EXPECT_TRUE(sessionInfo(session).value("failures", Json::array()).empty());
  EXPECT_THAT(player_->out(), ::testing::Not(::testing::HasSubstr("remote support:")));
}

TEST_F(RemoteE2E, KeysTypeIntoAWindow) {
  const std::string session = startSession();
  WebSocket* op = operatorOf(session);
  ASSERT_NE(op, nullptr);
  ASSERT_TRUE(nextPicture(*op)) << player_->out();
  // xev's window at the top left; with no window manager the keyboard
  // follows the pointer.
  ChildProcess xev({findProgram("xev"), "-geometry", "400x300+0+0", "-event", "keyboard"},
                   baseEnv({{"DISPLAY", display_.name()}}), dir_.path());
  ASSERT_TRUE(eventually([&] {
    ChildProcess search({findProgram("xdotool"), "search", "--name", "Event Tester"},
                        baseEnv({{"DISPLAY", display_.name()}}), dir_.path());
    return search.waitExit(15s) == 0 && !search.out().empty();
  }, 30s));
  ASSERT_TRUE(op->writeText(R"({"type":"pointer","action":"move","x":0.05,"y":0.05})"));
  ASSERT_TRUE(eventually([&] { return pointer() == std::make_pair(80, 45); }));
  for (const char* code : {"KeyQ", "Digit7"}) {
    ASSERT_TRUE(op->writeText(std::string(R"({"type":"key","action":"down","code":")") + code + "\"}"));
    ASSERT_TRUE(op->writeText(std::string(R"({"type":"key","action":"up","code":")") + code + "\"}"));
  }
  EXPECT_TRUE(eventually([&] {
    const std::string out = xev.out();
    return out.find("keysym 0x71, q") != std::string::npos && out.find("keysym 0x37, 7") != std::string::npos;
  }, 30s)) << xev.out();
  xev.signal(SIGTERM);
  xev.waitExit(15s);
}

TEST_F(RemoteE2E, ExpiryEndsTheSessionWithoutAFailure) {
  const std::string session = startSession(12);
  WebSocket* op = operatorOf(session);
  ASSERT_NE(op, nullptr);
  ASSERT_TRUE(nextPicture(*op)) << player_->out();
  ASSERT_FALSE(capturesOf(display_.name()).empty());
  // The session ends by itself: its ffmpeg goes and nothing is reported.
  ASSERT_TRUE(eventually([&] { return capturesOf(display_.name()).empty(); }, 60s));
  ASSERT_TRUE(eventually([&] { return !sessionInfo(session).value("playerConnected", true); }, 30s));
  EXPECT_TRUE(sessionInfo(session).value("failures", Json::array()).empty());
  EXPECT_THAT(player_->out(), ::testing::Not(::testing::HasSubstr("remote support:")));
}

TEST_F(RemoteE2E, ASecondStartReplacesTheFirst) {
  const std::string first = startSession();
  WebSocket* op1 = operatorOf(first);
  ASSERT_NE(op1, nullptr);
  ASSERT_TRUE(nextPicture(*op1)) << player_->out();
  auto firstCapture = capturesOf(display_.name());
  ASSERT_EQ(firstCapture.size(), 1u);

  const std::string second = startSession();
  WebSocket* op2 = operatorOf(second);
  ASSERT_NE(op2, nullptr);
  ASSERT_TRUE(nextPicture(*op2)) << player_->out();
  // The first ffmpeg is gone; one capture runs, the second session's.
  ASSERT_TRUE(eventually([&] {
    auto now = capturesOf(display_.name());
    return now.size() == 1 && now[0] != firstCapture[0];
  }, 30s));
  ASSERT_TRUE(eventually([&] { return !sessionInfo(first).value("playerConnected", true); }, 30s));
  EXPECT_TRUE(sessionInfo(first).value("failures", Json::array()).empty());
  EXPECT_TRUE(sessionInfo(second).value("playerConnected", false));
  EXPECT_THAT(player_->out(), ::testing::Not(::testing::HasSubstr("remote support:")));
}

}  // namespace
