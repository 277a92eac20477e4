// Self-update against the real local management service: two releases of
// the player signed with the tests' key. A running 0.1.0 fetches 0.1.1,
// checks it, swaps it in place and relaunches on it; hostile offers are
// refused one by one while the running build keeps working.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/build_paths.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "support/fake_service.hpp"
#include "support/process.hpp"
#include "support/raw_server.hpp"
#include "support/service.hpp"
#include "update/download.hpp"

using namespace ostrel;
using namespace ostrel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs the release tool; answers its standard output, failing the test when
// it fails.
std::string release(std::vector<std::string> args) {
  args.insert(args.begin(), OSTREL_RELEASE_BIN);
  // A folder of its own: the output files are named by a counter of this
  // process, and other test programs may run beside it.
  TempDir work("release");
  ChildProcess p(args, baseEnv({}), work.path());
  auto rc = p.waitExit(120s);
  EXPECT_TRUE(rc && *rc == 0) << p.out() << p.err();
  return p.out();
}

std::string hashOf(const fs::path& p) { return fileSha256(p).value_or("(unreadable)"); }

// A player installed from the 0.1.0 release in a folder it may write, the
// local service offering the 0.1.1 release from its builds folder.
class UpdateRun {
public:
  explicit UpdateRun(const std::string& checkSeconds) : checkSeconds_(checkSeconds) {
    fs::create_directories(exe.parent_path());
    fs::copy_file(OSTREL_PLAYER_OLD_BIN, exe);
    fs::permissions(exe, fs::perms(0755));
    oldHash = hashOf(exe);
    newHash = hashOf(OSTREL_PLAYER_NEW_BIN);
    service = std::make_unique<LocalService>(
        dir.path(), std::vector<std::string>{"--auto-approve", "--builds", (dir.path() / "builds").string()});
    deviceId = "update-e2e-" + std::to_string(::getpid()) + "-" + checkSeconds;
    writeText(cfg, Json{{"apiBaseUrl", service->url()},
                        {"renderer", "console"},
                        {"deviceId", deviceId},
                        {"deviceName", "Update <e2e>"},
                        {"heartbeatIntervalSeconds", 1},
                        {"healthIntervalSeconds", 1},
                        {"commandIntervalSeconds", 1},
                        {"playlistIntervalSeconds", 2},
                        {"cacheDir", (dir.path() / "cache").string()}}
                       .dump(2));
  }
  ~UpdateRun() {
    for (long pid : processesRunning(exe, 0)) ::kill(static_cast<pid_t>(pid), SIGTERM);
    eventually([&] { return processesRunning(exe, 0).empty(); }, 15s);
    for (long pid : processesRunning(exe, 0)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    if (player) player->waitExit(15s);
  }

  void publishNew() {
    release({"publish", "--platform", "linux-amd64", "--key", OSTREL_TEST_UPDATE_KEY_FILE, "--builds",
             (dir.path() / "builds").string(), OSTREL_PLAYER_NEW_BIN});
  }

  void start(std::map<std::string, std::string> extraEnv = {}) {
    std::map<std::string, std::string> env = baseEnv({{"OSTREL_PLAYER_CONFIG", cfg.string()},
                                                       {"ProgramData", (dir.path() / "pd").string()},
                                                       {"XDG_CONFIG_HOME", (dir.path() / "xdg").string()},
                                                       {"OSTREL_SINGLE_INSTANCE_PORT", std::to_string(port)},
                                                       {"OSTREL_TEST_UPDATE_CHECK_SECONDS", checkSeconds_}});
    env.erase("DISPLAY");
    for (auto& [k, v] : extraEnv) env[k] = v;
    player = std::make_unique<ChildProcess>(std::vector<std::string>{exe.string()}, env, dir.path());
  }

  bool paired() {
    return eventually([&] { return !loadConfig(cfg.string()).value_or(Config{}).token.empty(); }, 60s);
  }

  std::string queue(const std::string& type) {
    long status = 0;
    Json r = service->send("POST", "/admin/commands",
                           {{"deviceId", deviceId}, {"type", type}, {"payload", Json::object()}}, &status);
    EXPECT_EQ(status, 200) << r.dump();
    if (!r.contains("commands") || r["commands"].empty()) return "";
    return r["commands"][0].get<std::string>();
  }
  // Every report of a command once its final one has come.
  std::vector<Json> reports(const std::string& id, std::chrono::milliseconds limit = 120s) {
    std::vector<Json> out;
    eventually(
        [&] {
          Json c = service->get("/admin/commands/" + id);
          if (!c.is_object()) return false;
          const std::string st = c.value("status", "");
          if (st != "COMPLETED" && st != "FAILED") return false;
          out.assign(c["reports"].begin(), c["reports"].end());
          return true;
        },
        limit, 100ms);
    return out;
  }
  // The version in the newest health report received after `after` reports.
  std::string healthVersion() {
    Json j = service->get("/admin/health?deviceId=" + deviceId);
    if (!j.is_object() || !j["health"].is_array() || j["health"].empty()) return "";
    return j["health"].front()["data"].value("version", "");
  }
  size_t heartbeats() {
    Json j = service->get("/admin/heartbeats?deviceId=" + deviceId);
    return j.is_object() && j["heartbeats"].is_array() ? j["heartbeats"].size() : 0;
  }
  // The player that took over after the relaunch, once the old one ended.
  long successor() {
    auto exited = player->waitExit(60s);
    EXPECT_TRUE(exited) << player->out();
    if (exited) {
      EXPECT_EQ(*exited, 0);
    }
    std::vector<long> next;
    eventually([&] { return (next = processesRunning(exe, player->pid())).size() == 1; }, 30s);
    return next.size() == 1 ? next[0] : 0;
  }

  TempDir dir{"update-e2e"};
  fs::path exe = dir.path() / "app" / "ostrel-player";
  fs::path cfg = dir.path() / "config.json";
  int port = freePort();
  std::string oldHash, newHash;
  std::unique_ptr<LocalService> service;
  std::unique_ptr<ChildProcess> player;
  std::string deviceId;

private:
  std::string checkSeconds_;
};

}  // namespace

TEST(UpdateE2E, TheLoopInstallsTheSignedBuildAndRelaunchesOnIt) {
  UpdateRun run("2");
  ASSERT_TRUE(run.service->started()) << run.service->output();
  run.publishNew();
  run.start();
  ASSERT_TRUE(run.paired()) << run.player->out();
  ASSERT_TRUE(run.player->waitForOutput("auto-update: 0.1.1 available (current 0.1.0)", 60s)) << run.player->out();
  ASSERT_TRUE(run.player->waitForOutput("auto-update: new build installed, relaunching", 60s)) << run.player->out();
  const long next = run.successor();
  ASSERT_NE(next, 0) << run.player->out();
  // The new build reports its version; the old file went at its start.
  EXPECT_TRUE(eventually([&] { return run.healthVersion() == "0.1.1"; }, 60s)) << run.player->out();
  EXPECT_TRUE(eventually([&] { return ostrel::testing::folderEntries(run.exe.parent_path()) == std::vector<std::string>{"ostrel-player"}; },
                         30s))
      << ::testing::PrintToString(ostrel::testing::folderEntries(run.exe.parent_path()));
  EXPECT_EQ(hashOf(run.exe), run.newHash);
  Config saved = loadConfig(run.cfg.string()).value_or(Config{});
  EXPECT_EQ(saved.lastAppliedVersion, "0.1.1");
  EXPECT_EQ(saved.lastAppliedSha, run.newHash);
}

TEST(UpdateE2E, TheDashboardCommandReportsProgressAndInstalls) {
  UpdateRun run("3600");
  ASSERT_TRUE(run.service->started()) << run.service->output();
  run.start();
  ASSERT_TRUE(run.paired()) << run.player->out();

  // Nothing offered yet: one progress report, then up to date.
  auto r = run.reports(run.queue("UPDATE_PLAYER"));
  ASSERT_EQ(r.size(), 2u) << Json(r).dump();
  EXPECT_EQ(r[0]["status"], "ACKED");
  EXPECT_EQ(r[0]["result"]["progress"], 10);
  EXPECT_EQ(r[1]["status"], "COMPLETED");
  EXPECT_EQ(r[1]["result"]["progress"], 100);
  EXPECT_EQ(r[1]["result"]["updated"], false);

  run.publishNew();
  r = run.reports(run.queue("UPDATE_PLAYER"));
  ASSERT_EQ(r.size(), 3u) << Json(r).dump();
  EXPECT_EQ(r[0]["result"], (Json{{"progress", 10},
                                  {"stage", "Checking for a newer signed release"},
                                  {"currentVersion", "0.1.0"},
                                  {"platform", "linux-amd64"}}));
  EXPECT_EQ(r[1]["status"], "ACKED");
  EXPECT_EQ(r[1]["result"], (Json{{"progress", 35},
                                  {"stage", "Downloading, verifying and installing the signed update"},
                                  {"currentVersion", "0.1.0"},
                                  {"latestVersion", "0.1.1"},
                                  {"platform", "linux-amd64"}}));
  EXPECT_EQ(r[2]["status"], "COMPLETED");
  EXPECT_EQ(r[2]["result"], (Json{{"progress", 100},
                                  {"stage", "Update installed; restarting the player"},
                                  {"previousVersion", "0.1.0"},
                                  {"latestVersion", "0.1.1"},
                                  {"updated", true}}));
  const long next = run.successor();
  ASSERT_NE(next, 0) << run.player->out();
  EXPECT_TRUE(eventually([&] { return run.healthVersion() == "0.1.1"; }, 60s)) << run.player->out();
  EXPECT_EQ(hashOf(run.exe), run.newHash);

  // The new build is up to date with what is offered.
  r = run.reports(run.queue("UPDATE_PLAYER"));
  ASSERT_EQ(r.size(), 2u) << Json(r).dump();
  EXPECT_EQ(r[1]["result"]["currentVersion"], "0.1.1");
  EXPECT_EQ(r[1]["result"]["updated"], false);
}

// Each hostile offer is refused with its own line in the log and a failed
// command; the running build stays as it was, nothing is left beside it, it
// keeps working, and the honest offer after them all is installed.
TEST(UpdateE2E, HostileOffersAreRefusedAndTheHonestOneStillInstalls) {
  UpdateRun run("3600");
  ASSERT_TRUE(run.service->started()) << run.service->output();
  run.publishNew();
  const std::string newBytes = readFile(OSTREL_PLAYER_NEW_BIN).value_or("");
  const std::string oldBytes = readFile(OSTREL_PLAYER_OLD_BIN).value_or("");
  ASSERT_FALSE(newBytes.empty());
  const std::string honestSig =
      trimSpace(release({"sign", "--key", OSTREL_TEST_UPDATE_KEY_FILE, OSTREL_PLAYER_NEW_BIN}));
  const std::string oldSig = trimSpace(release({"sign", "--key", OSTREL_TEST_UPDATE_KEY_FILE, OSTREL_PLAYER_OLD_BIN}));
  release({"keygen", "--private", (run.dir.path() / "stranger.pem").string(), "--public",
           (run.dir.path() / "stranger.pub").string()});
  const std::string strangerSig =
      trimSpace(release({"sign", "--key", (run.dir.path() / "stranger.pem").string(), OSTREL_PLAYER_NEW_BIN}));
  const std::string honestSha = sha256Hex(newBytes);

  // Hostile file servers: the build with one bit flipped inside its version
  // sentinel; cut short of its length; announcing less than it sends; never
  // ending; sending the file elsewhere.
  std::string flipped = newBytes;
  const size_t sentinel = flipped.find(std::string("OSTLVER") + "::");
  ASSERT_NE(sentinel, std::string::npos);
  flipped[sentinel + 9] ^= 0x01;
  FakeService files;
  files.script("/flipped", {{200, flipped, "application/octet-stream"}});
  RawServer cut([&](RawServer::Socket& s, const std::atomic<bool>&) {
    RawServer::sendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(newBytes.size()) + "\r\n\r\n" +
                              newBytes.substr(0, newBytes.size() / 2));
  });
  RawServer understated([&](RawServer::Socket& s, const std::atomic<bool>&) {
    RawServer::sendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(newBytes.size() - 1000) +
                              "\r\n\r\n" + newBytes);
  });
  RawServer endless([](RawServer::Socket& s, const std::atomic<bool>& stopping) {
    if (!RawServer::sendAll(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'z') + "\r\n";
    while (!stopping && RawServer::sendAll(s, chunk)) {
    }
  });
  const std::string honestUrl = [&] {
    Json m = run.service->get("/admin/builds");
    for (const auto& b : m["builds"])
      if (b.value("platform", "") == "linux-amd64") return b.value("url", "");
    return std::string();
  }();
  ASSERT_FALSE(honestUrl.empty()) << run.service->get("/admin/builds").dump();
  RawServer away([&](RawServer::Socket& s, const std::atomic<bool>&) {
    RawServer::sendAll(s, "HTTP/1.1 302 Found\r\nLocation: " + honestUrl + "\r\nContent-Length: 0\r\n\r\n");
  });
  std::string upper = honestSha;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });

  // A cap far above the build's size, far below half a gigabyte.
  run.start({{"OSTREL_TEST_UPDATE_MAX_BYTES", std::to_string(newBytes.size() * 2)}});
  ASSERT_TRUE(run.paired()) << run.player->out();

  struct Case {
    std::string what, version, url, sha, sig, logLine;
  };
  const std::string failed = "auto-update: failed to apply ";
  const Case cases[] = {
      {"signed with another key", "0.2.1", honestUrl, honestSha, strangerSig,
       failed + "0.2.1: signature verify: update signature verification failed"},
      {"one bit flipped in the sentinel", "0.2.2", files.url() + "/flipped", sha256Hex(flipped), honestSig,
       failed + "0.2.2: signature verify: update signature verification failed"},
      {"the hash of another build", "0.2.3", honestUrl, sha256Hex(oldBytes), honestSig,
       failed + "0.2.3: sha256 mismatch: got " + honestSha + " want " + sha256Hex(oldBytes)},
      {"a truncated download", "0.2.4", cut.url("/b"), honestSha, honestSig,
       failed + "0.2.4: truncated download: got " + std::to_string(newBytes.size() / 2) + " of " +
           std::to_string(newBytes.size()) + " bytes"},
      {"more than announced", "0.2.5", understated.url("/b"), honestSha, honestSig,
       failed + "0.2.5: sha256 mismatch: got " + sha256Hex(newBytes.substr(0, newBytes.size() - 1000)) + " want " +
           honestSha},
      {"an endless download", "0.2.6", endless.url("/b"), honestSha, honestSig,
       failed + "0.2.6: download: Get \"" + endless.url("/b") + "\": refused: larger than the limit of " +
           std::to_string(newBytes.size() * 2) + " bytes"},
      {"an upper-case hash", "0.2.7", honestUrl, upper, honestSig,
       failed + "0.2.7: sha256 mismatch: got " + honestSha + " want " + upper},
      {"a downgrade", "0.0.9", honestUrl, sha256Hex(oldBytes), oldSig,
       "auto-update: 0.0.9 offered but not newer than the running 0.1.0; refusing (anti-downgrade)"},
      {"an old build called new", "0.3.0", run.service->url() + "/unused", sha256Hex(oldBytes), oldSig, ""},
      {"the same version with new bytes", "0.1.0", honestUrl, honestSha, honestSig,
       "auto-update: 0.1.0 offered but not newer than the running 0.1.0; refusing (anti-downgrade)"},
      // The last failure above, offered again, honestly this time.
      {"a version that failed earlier", "0.3.0", honestUrl, honestSha, honestSig,
       "auto-update: skipping 0.3.0 - it failed to apply earlier this run"},
      {"a manifest without its fields", "", "", "", "",
       "auto-update: manifest check failed: the offered update lacks its version, address or checksum"},
      {"a redirect to another host", "0.2.8", away.url("/b"), honestSha, honestSig,
       failed + "0.2.8: download: redirect to another host refused (http://127.0.0.1:" +
           std::to_string(run.service->port()) + ")"},
  };
  // The old build under a newer name needs a server of its own.
  FakeService oldFiles;
  oldFiles.script("/old", {{200, oldBytes, "application/octet-stream"}});

  for (Case c : cases) {
    if (c.what == "an old build called new") {
      c.url = oldFiles.url() + "/old";
      c.logLine = failed + "0.3.0: downloaded build is 0.1.0, not newer than the running 0.1.0 (anti-downgrade)";
    }
    Json manifest = c.version.empty() ? Json{{"updateAvailable", true}}
                                      : Json{{"updateAvailable", true},
                                             {"version", c.version},
                                             {"latestVersion", c.version},
                                             {"url", c.url},
                                             {"sha256", c.sha},
                                             {"signature", c.sig},
                                             {"mandatory", false},
                                             {"notes", ""}};
    long status = 0;
    run.service->send("PUT", "/admin/update-manifest", manifest, &status);
    ASSERT_EQ(status, 200) << c.what;
    const size_t beats = run.heartbeats();
    auto r = run.reports(run.queue("UPDATE_PLAYER"));
    ASSERT_FALSE(r.empty()) << c.what << "\n" << run.player->out();
    EXPECT_EQ(r.back()["status"], "FAILED") << c.what << ": " << r.back().dump();
    EXPECT_EQ(r.back()["error"], "the signed update could not be installed; fetch the device logs for details")
        << c.what;
    EXPECT_TRUE(run.player->waitForOutput(c.logLine, 10s)) << c.what << "\n" << run.player->out();
    EXPECT_EQ(hashOf(run.exe), run.oldHash) << c.what;
    EXPECT_EQ(ostrel::testing::folderEntries(run.exe.parent_path()), std::vector<std::string>{"ostrel-player"}) << c.what;
    // Still the same process, still at work.
    EXPECT_FALSE(run.player->waitExit(0ms)) << c.what;
    EXPECT_TRUE(eventually([&] { return run.heartbeats() > beats; }, 30s)) << c.what;
  }

  // The honest offer from the builds folder goes through.
  run.service->send("DELETE", "/admin/update-manifest", Json::object());
  auto r = run.reports(run.queue("UPDATE_PLAYER"));
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back()["status"], "COMPLETED") << r.back().dump() << "\n" << run.player->out();
  EXPECT_EQ(r.back()["result"]["updated"], true);
  ASSERT_NE(run.successor(), 0) << run.player->out();
  EXPECT_TRUE(eventually([&] { return run.healthVersion() == "0.1.1"; }, 60s)) << run.player->out();
  EXPECT_EQ(hashOf(run.exe), run.newHash);

  // Offered again once installed: skipped as already applied.
  long status = 0;
  run.service->send("PUT", "/admin/update-manifest",
                    Json{{"updateAvailable", true}, {"version", "0.1.1"}, {"latestVersion", "0.1.1"},
                         {"url", honestUrl}, {"sha256", honestSha}, {"signature", honestSig}},
                    &status);
  r = run.reports(run.queue("UPDATE_PLAYER"));
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back()["status"], "FAILED");
  EXPECT_TRUE(run.player->waitForOutput(
      "auto-update: 0.1.1 already applied but still offered - skipping (version/build mismatch?)", 10s))
      << run.player->out();
  EXPECT_EQ(hashOf(run.exe), run.newHash);
}
