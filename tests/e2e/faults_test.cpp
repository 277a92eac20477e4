// Faults of the service, played by a proxy between the real player and the
// real local service: the service away, 5xx replies, connections reset part
// way through a body, slow replies, bodies cut short, a token the service
// no longer accepts, and a service name that does not resolve. Through each,
// the screen keeps playing (from the player's caches); once the fault ends,
// the next request of every loop reaches the service and succeeds, and a
// rejected token leads back to pairing.
//
// The loops run on short periods (1 to 2 s), the console renderer shows the
// playlist (one line per item shown), and the proxy tells which loop each
// request came from and whether a whole 2xx reply reached the player.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "base/json.hpp"
#include "config/config.hpp"
#include "support/build_paths.hpp"
#include "support/fault_proxy.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

using namespace ostrel;
using namespace ostrel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The loops that call the service on their own period, by the proxy's names.
const std::vector<std::string> kLoops = {"playlist", "heartbeat", "health", "commands",
                                         "update",   "vision",    "override"};

// What each loop prints when a call fails (the override loop is silent by
// design: it polls every 1.5 s).
const std::map<std::string, std::string> kErrorLines = {
    {"playlist", "playlist error: "},
    {"heartbeat", "heartbeat error: "},
    {"health", "health error: "},
    {"commands", "command poll error: "},
    {"update", "auto-update: manifest check failed: "},
    {"vision", "vision: camera list error: "},
};

constexpr const char* kShown = "[renderer] displaying ";
constexpr const char* kResolvedName = "ostrel-service.chaos.invalid";

size_t countOf(const std::string& text, const std::string& what, size_t from = 0) {
  size_t n = 0;
  for (size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A short playlist of the test's own: two layouts of one second each, one
// with a picture, so that every cycle asks for the playlist, both layouts
// and the picture's address.
void writeContent(const fs::path& dir) {
  writeText(dir / "playlist.json",
            Json{{"id", "chaos"},
                 {"name", "Chaos"},
                 {"items", Json::array({Json{{"layoutId", "chaos-a"}, {"durationSeconds", 1}},
                                        Json{{"layoutId", "chaos-b"}, {"durationSeconds", 1}}})}}
                .dump());
  auto layout = [](const std::string& text, bool picture) {
    Json widgets = Json::array({Json{{"id", "t"},
                                     {"type", "TEXT"},
                                     {"x", 0},
                                     {"y", 0},
                                     {"width", 800},
                                     {"height", 200},
                                     {"configJson", {{"text", text}}}}});
    if (picture)
      widgets.push_back(Json{{"id", "p"},
                             {"type", "MEDIA"},
                             {"x", 0},
                             {"y", 200},
                             {"width", 400},
                             {"height", 300},
                             {"configJson", {{"assetId", "chaos-picture"}, {"mediaType", "IMAGE"}}}});
    return Json{{"name", text},
                {"pages", Json::array({Json{{"id", "p1"}, {"name", "p1"}, {"durationSec", 1}, {"widgets", widgets}}})}}
        .dump();
  };
  writeText(dir / "layouts" / "chaos-a.json", layout("Chaos A", true));
  writeText(dir / "layouts" / "chaos-b.json", layout("Chaos B", false));
  writeText(dir / "media" / "index.json", R"({"assets":[{"id":"chaos-picture","file":"chaos.png"}]})");
  writeText(dir / "media" / "chaos.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(4096, 'x'));
}

class FaultRun {
public:
  // byName: the player knows its service by a name that the test makes
  // resolve, or not, while it runs.
  explicit FaultRun(bool byName = false) : byName_(byName) {
    writeContent(dir.path() / "content");
    service = std::make_unique<LocalService>(
        dir.path(), std::vector<std::string>{"--auto-approve", "--content", (dir.path() / "content").string()});
    if (!service->started()) return;
    proxy = std::make_unique<FaultProxy>(service->port());
    // Slow on loopback, and well inside the player's 20 s limit per request.
    proxy->setSlowDelay(1500ms);
    writeText(dir.path() / "detector.py", "# never started: the device has no cameras\n");
    if (byName_) writeText(resolveFile(), "127.0.0.1\n");
    const std::string base = byName_ ? "http://" + std::string(kResolvedName) + ":" + std::to_string(proxy->port())
                                     : proxy->url();
    writeText(cfg, Json{{"apiBaseUrl", base},
                        {"renderer", "console"},
                        {"deviceId", deviceId},
                        {"deviceName", "Chaos e2e"},
                        {"heartbeatIntervalSeconds", 1},
                        {"healthIntervalSeconds", 1},
                        {"commandIntervalSeconds", 1},
                        {"playlistIntervalSeconds", 1},
                        {"pythonPath", "/usr/bin/python3"},
                        {"visionScript", (dir.path() / "detector.py").string()},
                        {"cacheDir", (dir.path() / "cache").string()}}
                       .dump(2));
  }
  ~FaultRun() { stop(); }

  fs::path resolveFile() const { return dir.path() / "resolve"; }

  void start() {
    auto env = baseEnv({{"OSTREL_PLAYER_CONFIG", cfg.string()},
                        {"ProgramData", (dir.path() / "pd").string()},
                        {"XDG_CONFIG_HOME", (dir.path() / "xdg").string()},
                        {"OSTREL_SINGLE_INSTANCE_PORT", std::to_string(freePort())},
                        {"OSTREL_TEST_UPDATE_CHECK_SECONDS", "2"},
                        {"OSTREL_TEST_VISION_PERIOD_SECONDS", "2"}});
    if (byName_) {
      env["LD_PRELOAD"] = build::resolveShim();
      env["OSTREL_TEST_RESOLVE_HOST"] = kResolvedName;
      env["OSTREL_TEST_RESOLVE_FILE"] = resolveFile().string();
    }
    player = std::make_unique<ChildProcess>(std::vector<std::string>{OSTREL_PLAYER_BIN}, env, dir.path());
  }
  void stop() {
    if (!player) return;
    player->signal(SIGTERM);
    player->waitExit(15s);
  }
  bool running() { return !player->waitExit(0ms); }
  std::string out() const { return player ? player->out() : ""; }
  std::string token() const { return loadConfig(cfg.string()).value_or(Config{}).token; }
  bool paired() {
    return eventually([&] { return !token().empty(); }, 60s);
  }
  size_t shown() const { return countOf(out(), kShown); }

  // The loops without a whole 2xx reply to a request that came after mark.
  std::vector<std::string> loopsNotServedSince(uint64_t mark) const {
    std::set<std::string> served;
    for (const auto& r : proxy->requests(mark))
      if (r.ok) served.insert(r.loop);
    std::vector<std::string> out;
    for (const auto& l : kLoops)
      if (!served.count(l)) out.push_back(l);
    return out;
  }
  bool everyLoopServedSince(uint64_t mark, std::chrono::milliseconds limit = 60s) const {
    return eventually([&] { return loopsNotServedSince(mark).empty(); }, limit, 50ms);
  }
  // Requests after mark that ended without a whole 2xx reply.
  std::vector<std::string> failedSince(uint64_t mark) const {
    std::vector<std::string> out;
    for (const auto& r : proxy->requests(mark))
      if (r.finished && !r.ok)
        out.push_back(r.loop + " " + r.method + " " + r.path + " -> " + std::to_string(r.status));
    return out;
  }
  // The loops that met the fault at least twice since mark.
  std::vector<std::string> loopsNotFaultedTwiceSince(uint64_t mark) const {
    std::map<std::string, int> met;
    for (const auto& r : proxy->requests(mark))
      if (r.fault != ProxyFault::None && r.finished) ++met[r.loop];
    std::vector<std::string> out;
    for (const auto& l : kLoops)
      if (met[l] < 2) out.push_back(l);
    return out;
  }
  // The loops that printed no error line after the output's offset.
  std::vector<std::string> loopsSilentSince(size_t offset) const {
    const std::string text = out();
    std::vector<std::string> out;
    for (const auto& [loop, line] : kErrorLines)
      if (text.find(line, offset) == std::string::npos) out.push_back(loop);
    return out;
  }

  TempDir dir{"faults-e2e"};
  fs::path cfg = dir.path() / "config.json";
  const std::string deviceId = "chaos-e2e-" + std::to_string(::getpid());
  std::unique_ptr<LocalService> service;
  std::unique_ptr<FaultProxy> proxy;
  std::unique_ptr<ChildProcess> player;

private:
  bool byName_;
};

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

// Started, paired, and every loop has been served once.
::testing::AssertionResult ready(FaultRun& run) {
  if (!run.service->started()) return ::testing::AssertionFailure() << run.service->output();
  run.start();
  if (!run.paired()) return ::testing::AssertionFailure() << "never paired\n" << run.out();
  if (!run.everyLoopServedSince(0))
    return ::testing::AssertionFailure() << "not served: " << joined(run.loopsNotServedSince(0)) << "\n" << run.out();
  return ::testing::AssertionSuccess();
}

enum class Outage { ServiceDown, ServerError, Reset, Slow, Truncate };

struct OutageCase {
  const char* name;
  Outage outage;
  ProxyFault fault;  // the proxy's fault, for all but ServiceDown
};

class Outages : public ::testing::TestWithParam<OutageCase> {};

}  // namespace

// Every loop meets the fault at once; the screen goes on showing the
// playlist from the cache, and when the fault ends, every loop's next
// request succeeds.
TEST_P(Outages, ScreenKeepsPlayingAndEveryLoopRecovers) {
  const OutageCase& c = GetParam();
  FaultRun run;
  ASSERT_TRUE(ready(run));
  // The picture is in the cache before the fault: the screen has it offline.
  ASSERT_TRUE(eventually([&] { return run.out().find("media: chaos-picture ready") != std::string::npos; }, 60s))
      << run.out();

  const size_t outputBefore = run.out().size();
  const uint64_t faultMark = run.proxy->mark();
  if (c.outage == Outage::ServiceDown) run.proxy->setDown(true);
  else run.proxy->setFault("*", c.fault);
  const uint64_t downMark = run.proxy->mark();
  const size_t shownBefore = run.shown();

  if (c.outage == Outage::Slow) {
    // Slow replies still arrive: every loop gets through, late.
    ASSERT_TRUE(eventually([&] { return run.loopsNotFaultedTwiceSince(faultMark).empty(); }, 120s, 50ms))
        << "not slowed twice: " << joined(run.loopsNotFaultedTwiceSince(faultMark)) << "\n" << run.out();
    EXPECT_EQ(joined(run.failedSince(faultMark)), "");
  } else {
    // Each loop met the fault (twice, where the proxy sees the requests)
    // and said so in one line.
    if (c.outage != Outage::ServiceDown) {
      ASSERT_TRUE(eventually([&] { return run.loopsNotFaultedTwiceSince(faultMark).empty(); }, 60s, 50ms))
          << "not faulted twice: " << joined(run.loopsNotFaultedTwiceSince(faultMark)) << "\n" << run.out();
      for (const auto& r : run.proxy->requests(faultMark))
        if (r.finished && r.fault != ProxyFault::None) {
          EXPECT_FALSE(r.ok) << r.loop << " " << r.path;
        }
    }
    ASSERT_TRUE(eventually([&] { return run.loopsSilentSince(outputBefore).empty(); }, 60s))
        << "no error line from: " << joined(run.loopsSilentSince(outputBefore)) << "\n" << run.out();
  }
  // The screen keeps playing meanwhile.
  EXPECT_TRUE(eventually([&] { return run.shown() >= shownBefore + 3; }, 60s))
      << "shown " << run.shown() << " of " << shownBefore << "+3\n" << run.out().substr(outputBefore);
  if (c.outage == Outage::ServiceDown) {
    EXPECT_TRUE(run.proxy->requests(downMark).empty()) << "nothing gets through while the service is down";
  }

  const uint64_t endMark = run.proxy->mark();
  if (c.outage == Outage::ServiceDown) run.proxy->setDown(false);
  else run.proxy->clearFaults();
  ASSERT_TRUE(run.everyLoopServedSince(endMark)) << "not recovered: " << joined(run.loopsNotServedSince(endMark))
                                                 << "\n" << run.out().substr(outputBefore);
  // Recovered at the first try: no request after the fault ended failed.
  EXPECT_EQ(joined(run.failedSince(endMark)), "");
  EXPECT_TRUE(run.running()) << run.out();
  const size_t shownAfter = run.shown();
  EXPECT_TRUE(eventually([&] { return run.shown() >= shownAfter + 2; }, 60s)) << run.out();
  // Error texts never carry the token.
  EXPECT_EQ(run.out().find(run.token()), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    FaultsE2E, Outages,
    ::testing::Values(OutageCase{"ServiceDown", Outage::ServiceDown, ProxyFault::None},
                      OutageCase{"ServerErrors", Outage::ServerError, ProxyFault::ServerError},
                      OutageCase{"ResetMidBody", Outage::Reset, ProxyFault::Reset},
                      OutageCase{"SlowReplies", Outage::Slow, ProxyFault::Slow},
                      OutageCase{"TruncatedReplies", Outage::Truncate, ProxyFault::Truncate}),
    [](const ::testing::TestParamInfo<OutageCase>& i) { return std::string(i.param.name); });

// A token the service stops accepting in the middle of a run: first as each
// loop meets a 401 of its own (the reason it gives names it), then as the
// service really revokes the device. Each time the player pairs again and
// every loop goes on with the new token.
TEST(FaultsE2E, RejectedTokenLeadsBackToPairingFromEveryLoop) {
  FaultRun run;
  ASSERT_TRUE(ready(run));
  struct Case {
    const char* loop;
    const char* reason;  // "" for the service's own revocation
  };
  const Case cases[] = {
      {"heartbeat", "heartbeat auth failed"},   {"health", "health auth failed"},
      {"commands", "command poll auth failed"}, {"playlist", "playlist auth failed"},
      {"override", "ai-trigger poll auth failed"}, {"vision", "camera list auth failed"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loop[0] ? c.loop : "revoked at the service");
    const std::string before = run.token();
    const size_t offset = run.out().size();
    if (c.loop[0]) {
      run.proxy->setFault(c.loop, ProxyFault::Unauthorized);
      ASSERT_TRUE(eventually([&] {
        return run.out().find(std::string("token cleared: ") + c.reason, offset) != std::string::npos;
      })) << run.out().substr(offset);
      run.proxy->clearFaults();
    }
    // The service forgets the device's tokens, so that it may pair again.
    long status = 0;
    run.service->send("POST", "/admin/devices/" + run.deviceId + "/revoke", Json::object(), &status);
    ASSERT_EQ(status, 200);
    ASSERT_TRUE(eventually([&] { return run.out().find("Device paired.", offset) != std::string::npos; }, 60s))
        << run.out().substr(offset);
    std::string now;
    ASSERT_TRUE(eventually([&] { return !(now = run.token()).empty() && now != before; }, 30s));
    const uint64_t pairedMark = run.proxy->mark();
    ASSERT_TRUE(run.everyLoopServedSince(pairedMark))
        << "not recovered: " << joined(run.loopsNotServedSince(pairedMark)) << "\n" << run.out().substr(offset);
    EXPECT_EQ(run.out().find(now), std::string::npos);
    EXPECT_EQ(run.out().find(before), std::string::npos);
  }
  // The screen plays the playlist again with the last token.
  const size_t shown = run.shown();
  EXPECT_TRUE(eventually([&] { return run.shown() >= shown + 2; }, 60s)) << run.out();
  EXPECT_TRUE(run.running());
}

// The service's name stops resolving. A name that resolved once stays in the
// HTTP client's cache for a minute, so the test starts a paired player while
// the name does not resolve: it plays from its caches, every loop says its
// error, and once the name resolves again every loop's next request succeeds.
TEST(FaultsE2E, ServiceNameThatDoesNotResolveThenDoes) {
  FaultRun run(true);
  ASSERT_TRUE(fs::exists(build::resolveShim())) << build::resolveShim();
  ASSERT_TRUE(ready(run));
  ASSERT_TRUE(eventually([&] { return run.out().find("media: chaos-picture ready") != std::string::npos; }, 60s))
      << run.out();
  run.stop();
  ASSERT_FALSE(run.running());

  writeText(run.resolveFile(), "");
  const uint64_t faultMark = run.proxy->mark();
  run.start();
  ASSERT_TRUE(eventually([&] { return run.loopsSilentSince(0).empty(); }, 60s))
      << "no error line from: " << joined(run.loopsSilentSince(0)) << "\n" << run.out();
  EXPECT_NE(run.out().find(std::string("Could not resolve host: ") + kResolvedName), std::string::npos) << run.out();
  EXPECT_TRUE(eventually([&] { return run.shown() >= 3; }, 60s)) << run.out();
  EXPECT_TRUE(run.proxy->requests(faultMark).empty()) << "no request can find the service";

  const uint64_t endMark = run.proxy->mark();
  writeText(run.resolveFile(), "127.0.0.1\n");
  ASSERT_TRUE(run.everyLoopServedSince(endMark)) << "not recovered: " << joined(run.loopsNotServedSince(endMark))
                                                 << "\n" << run.out();
  EXPECT_EQ(joined(run.failedSince(endMark)), "");
  EXPECT_TRUE(run.running()) << run.out();
}
