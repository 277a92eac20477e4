// The AI-trigger override joined to the real content cache and playback:
// the override's page replaces the playlist on the shell page, the kiosk
// loop leaves it there, and the end of the override brings the playlist
// back without waiting for the loop's period.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <functional>
#include <memory>

#include "base/file_url.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "player/ai_triggers.hpp"
#include "support/background.hpp"
#include "support/fake_kiosk.hpp"
#include "support/fake_service.hpp"
#include "support/printed_lines.hpp"
#include "support/process.hpp"
#include "unit/player/player_parts.hpp"

using namespace ostrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A layout whose pages last these seconds.
std::string timedLayout(const std::string& id, std::vector<int> pageSeconds) {
  Json pages = Json::array();
  for (size_t i = 0; i < pageSeconds.size(); ++i)
    pages.push_back(Json{{"id", fmt::format("p{}", i)},
                         {"durationSec", pageSeconds[i]},
                         {"widgets", Json::array({Json{{"id", "w"},
                                                       {"type", "text"},
                                                       {"width", 10},
                                                       {"height", 10},
                                                       {"configJson", {{"text", id}}}}})}});
  return Json{{"layout", {{"id", id}, {"canvasWidth", 100}, {"canvasHeight", 100}, {"pages", pages}}}}.dump();
}

std::string activeOverride(const std::string& trigger, const std::string& layout) {
  return Json{{"override", {{"triggerId", trigger}, {"layoutId", layout}, {"expiresAt", ""}}}}.dump();
}

class AiTriggersPlayback : public ::testing::Test {
protected:
  void SetUp() override {
    Config c = defaultConfig();
    c.apiBaseUrl = svc.url();
    c.cacheDir = (dir / "cache").string();
    c.token = "tok";
    c.playlistIntervalSeconds = 1;
    parts = std::make_unique<ostrel::testing::PlayerParts>(c, (dir / "config.json").string(), clock);
    ASSERT_TRUE(parts->content.ensureCacheDirs());
    auto k = std::make_unique<ostrel::testing::FakeKiosk>();
    kiosk = k.get();
    parts->playback.setRenderer(std::move(k));
    triggers = makeAiTriggers(parts->client, parts->token, parts->content, parts->playback, clock, said.sink());
    svc.script("/player/playlist",
               {{200, R"({"playlist":{"id":"pl","items":[{"id":"i1","layoutId":"L1"}]},"source":"screen"})"}});
    svc.script("/player/layouts/L1", {{200, timedLayout("L1", {4})}});
    svc.script("/player/layouts/promo", {{200, timedLayout("promo", {15, 20})}});
    svc.script("/player/layouts/bare", {{200, timedLayout("bare", {0})}});
  }
  void TearDown() override {
    ctx.cancel();
    if (loop.valid()) loop.wait();
  }

  std::optional<Json> shell() {
    auto t = readFile(dir / "cache" / "playlist.json");
    if (!t) return std::nullopt;
    return Json::parse(*t);
  }
  std::string firstItem() {
    auto s = shell();
    return s && !(*s)["items"].empty() ? (*s)["items"][0].value("id", "") : "";
  }
  bool waitFor(const std::function<bool()>& cond) { return ostrel::testing::eventually(cond, 30s); }
  size_t playlistFetches() { return svc.seen("/player/playlist").size(); }
  // The loop's pass is over once it asked for the playlist and sleeps again.
  bool passSince(size_t fetches) {
    return waitFor([&] { return playlistFetches() > fetches && clock.sleepers() >= 1; });
  }

  ostrel::testing::FakeService svc;
  ManualClock clock;
  ostrel::testing::TempDir tmp;
  fs::path dir = tmp.path();
  std::unique_ptr<ostrel::testing::PlayerParts> parts;
  ostrel::testing::FakeKiosk* kiosk = nullptr;
  ostrel::testing::PrintedLines said;
  std::unique_ptr<vision::AiTriggers> triggers;
  Context ctx = Context::background(clock);
  std::future<void> loop;
};

}  // namespace

TEST_F(AiTriggersPlayback, TheOverrideHoldsTheShellPageUntilTheServiceDropsIt) {
  loop = ostrel::testing::inBackground([this] { (void)parts->playback.playbackLoopChromium(ctx); });
  ASSERT_TRUE(waitFor([&] { return firstItem() == "L1" && clock.sleepers() >= 1; }));

  svc.script("/player/ai-triggers/active", {{200, activeOverride("lobby-crowd", "promo")}});
  triggers->tick();
  Json s = *shell();
  ASSERT_EQ(s["items"].size(), 1u) << s.dump();
  EXPECT_EQ(s["items"][0]["id"], "ai-override-lobby-crowd");
  EXPECT_EQ(s["items"][0]["url"], fileUrl((dir / "cache" / "layouts" / "promo.html").string()));
  EXPECT_EQ(s["items"][0]["durationSeconds"], 86400);
  EXPECT_FALSE(s.contains("message"));
  EXPECT_TRUE(fs::is_regular_file(dir / "cache" / "layouts" / "promo.html"));
  // Its two pages, 15 s and 20 s.
  EXPECT_EQ(said.all(), std::vector<std::string>{"ai-trigger: showing override layout promo for 35s"});
  EXPECT_TRUE(parts->playback.aiOverrideActive());

  // Playlist passes go on but leave the override on screen.
  for (int i = 0; i < 2; ++i) {
    const size_t fetches = playlistFetches();
    parts->playback.signalRepaint();
    ASSERT_TRUE(passSince(fetches));
    EXPECT_EQ(firstItem(), "ai-override-lobby-crowd");
    triggers->tick();
  }
  EXPECT_EQ(said.all().size(), 1u) << said.dump();

  // The service drops it: the playlist is back without the clock moving,
  // so the loop was woken rather than left to its period.
  svc.script("/player/ai-triggers/active", {{200, R"({"override":null})"}});
  const size_t fetches = playlistFetches();
  triggers->tick();
  EXPECT_FALSE(parts->playback.aiOverrideActive());
  ASSERT_TRUE(passSince(fetches));
  EXPECT_EQ(firstItem(), "L1");
}

TEST_F(AiTriggersPlayback, TheHoldIsTheLayoutsOwnTimeWithTenSecondsForALayoutWithout) {
  svc.script("/player/ai-triggers/active", {{200, activeOverride("t1", "promo")}});
  triggers->tick();
  svc.script("/player/ai-triggers/active", {{200, activeOverride("t2", "bare")}});
  triggers->tick();
  EXPECT_EQ(said.all(), (std::vector<std::string>{"ai-trigger: showing override layout promo for 35s",
                                                  "ai-trigger: showing override layout bare for 10s"}));
  EXPECT_EQ(firstItem(), "ai-override-t2");

  // A layout the service does not know is printed, and the screen stays.
  svc.script("/player/ai-triggers/active", {{200, activeOverride("t3", "gone")}});
  svc.script("/player/layouts/gone", {{404, R"({"error":"not found"})"}});
  triggers->tick();
  ASSERT_EQ(said.all().size(), 3u);
  EXPECT_TRUE(said.all()[2].starts_with("ai-trigger: prepare override layout error: ")) << said.dump();
  EXPECT_EQ(firstItem(), "ai-override-t2");
}
