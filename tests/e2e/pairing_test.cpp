// Pairing against the real local management service, as an operator sees it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>

#include "support/build_paths.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "config/config.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

using namespace ostrel;
using namespace ostrel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct PairingRun {
  TempDir dir{"pairing-e2e"};
  fs::path cfg = dir.path() / "config.json";
  fs::path cache = dir.path() / "cache";
  std::unique_ptr<LocalService> service;
  std::unique_ptr<ChildProcess> player;

  explicit PairingRun(std::vector<std::string> serviceArgs = {}) {
    service = std::make_unique<LocalService>(dir.path(), serviceArgs);
  }
  void writeConfig(Json extra = Json::object()) {
    Json c = {{"apiBaseUrl", service->url() + "//"},
              {"renderer", "console"},
              {"deviceId", "e2e-screen"},
              {"playlistIntervalSeconds", 1},
              {"cacheDir", cache.string()}};
    c.update(extra);
    std::ofstream(cfg) << c.dump();
  }
  void startPlayer(std::vector<std::string> args = {}) {
    args.insert(args.begin(), OSTREL_PLAYER_BIN);
    player = std::make_unique<ChildProcess>(
        args,
        baseEnv({{"OSTREL_PLAYER_CONFIG", cfg.string()},
                 {"ProgramData", (dir.path() / "pd").string()},
                 {"XDG_CONFIG_HOME", (dir.path() / "xdg").string()},
                 {"OSTREL_SINGLE_INSTANCE_PORT", std::to_string(freePort())}}),
        dir.path());
  }
  Config config() { return loadConfig(cfg.string()).value_or(Config{}); }
  std::optional<Json> shell() {
    auto t = readFile(cache / "playlist.json");
    if (!t) return std::nullopt;
    auto j = parseFirstJson(*t);
    return j ? std::optional(*j) : std::nullopt;
  }
  // The token never appears in what the player prints.
  void expectTokenNotPrinted() {
    std::string token = config().token;
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(player->out().find(token), std::string::npos);
    EXPECT_EQ(player->err().find(token), std::string::npos);
  }
  ~PairingRun() {
    if (player) {
      player->signal(SIGTERM);
      player->waitExit(10s);
    }
  }
};

}  // namespace

TEST(PairingE2E, CodeOnScreenThenApprovalSavesTheToken) {
  PairingRun run;
  ASSERT_TRUE(run.service->started()) << run.service->output();
  run.writeConfig();
  run.startPlayer();
  std::string code;
  ASSERT_TRUE(eventually(
      [&] {
        auto s = run.shell();
        if (!s || !s->contains("pairing")) return false;
        code = (*s)["pairing"]["code"].get<std::string>();
        return !code.empty();
      },
      20s))
      << run.player->out();
  EXPECT_TRUE(run.player->waitForOutput("Pairing code: " + code + " (expires ", 5s)) << run.player->out();
  EXPECT_EQ(run.config().pairingCode, code);

  long status = 0;
  run.service->send("POST", "/admin/pairing/approve", {{"code", code}}, &status);
  ASSERT_EQ(status, 200);
  ASSERT_TRUE(eventually([&] { return !run.config().token.empty(); }, 30s)) << run.player->out();
  Config c = run.config();
  EXPECT_FALSE(c.tokenExpiresAt.empty());
  EXPECT_TRUE(parseRfc3339(c.tokenExpiresAt).has_value());
  EXPECT_EQ(c.pairingCode, "");
  EXPECT_EQ(c.pairingSecret, "");
  EXPECT_TRUE(run.player->waitForOutput("Device paired. Plan: ", 5s));
  // Paired: the player fetches its playlist with the token.
  EXPECT_TRUE(eventually([&] { return fs::exists(run.cache / "playlist-cache.json"); }, 20s)) << run.player->out();
  auto s = run.shell();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->contains("pairing"));
  run.expectTokenNotPrinted();
}

TEST(PairingE2E, RevokedTokenIsClearedAndPairingStartsAgain) {
  PairingRun run({"--auto-approve"});
  ASSERT_TRUE(run.service->started());
  run.writeConfig();
  run.startPlayer();
  ASSERT_TRUE(eventually([&] { return !run.config().token.empty(); }, 30s)) << run.player->out();
  std::string first = run.config().token;
  run.expectTokenNotPrinted();
  long status = 0;
  run.service->send("POST", "/admin/devices/e2e-screen/revoke", Json::object(), &status);
  ASSERT_EQ(status, 200);
  ASSERT_TRUE(run.player->waitForOutput("token cleared: ", 30s)) << run.player->out();
  // Whichever loop asks the service first notices the revocation.
  const std::string out = run.player->out();
  EXPECT_TRUE(std::ranges::any_of(std::vector<std::string>{"playlist", "play item", "heartbeat", "health",
                                                           "command poll", "command report", "ai-trigger poll",
                                                           "camera list"},
                                  [&](const std::string& who) {
                                    return out.find("token cleared: " + who + " auth failed") != std::string::npos;
                                  }))
      << out;
  // With auto-approval the device pairs again with a new token.
  ASSERT_TRUE(eventually(
      [&] {
        std::string t = run.config().token;
        return !t.empty() && t != first;
      },
      40s))
      << run.player->out();
}

TEST(PairingE2E, InstallationCodePairsWithoutApprovalAndIsCleared) {
  PairingRun run({"--install-code", "SITE-42"});
  ASSERT_TRUE(run.service->started());
  run.writeConfig();
  run.startPlayer({"--install-code", "site-42"});
  ASSERT_TRUE(eventually([&] { return !run.config().token.empty(); }, 30s)) << run.player->out();
  EXPECT_EQ(run.config().installationCode, "");
  EXPECT_EQ(run.player->out().find("installation code was not accepted"), std::string::npos);
  std::string text = *readFile(run.cfg);
  EXPECT_EQ(text.find("installationCode"), std::string::npos);
  run.expectTokenNotPrinted();
}

TEST(PairingE2E, RefusedInstallationCodeFallsBackToCodePairing) {
  PairingRun run;
  ASSERT_TRUE(run.service->started());
  run.writeConfig();
  run.startPlayer({"--install-code", "nobody-knows-this"});
  ASSERT_TRUE(run.player->waitForOutput("installation code was not accepted; continuing with secure standard pairing\n",
                                        20s))
      << run.player->out();
  ASSERT_TRUE(run.player->waitForOutput("Pairing code: ", 10s)) << run.player->out();
  EXPECT_EQ(run.config().installationCode, "");
  EXPECT_FALSE(run.config().pairingCode.empty());
}
