#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "config/config.hpp"
#include "config/config_store.hpp"
#include "platform/system.hpp"
#include "support/fake_service.hpp"
#include "support/process.hpp"
#include "base/text.hpp"
#include "update/update_command.hpp"
#include "update/updater.hpp"
#include "update/versions.hpp"
#include "update_fixture.hpp"

using namespace ostrel;
using namespace std::chrono_literals;
using ostrel::testing::FakeService;
using ostrel::testing::TempDir;
using ostrel::testing::hashOf;
using ostrel::testing::fakeBuild;
using ostrel::testing::signPinned;
namespace fs = std::filesystem;

namespace {

// A player of version 1.0.0 in a folder of its own, a service that offers
// builds, and the configuration the updater records its work in.
struct UpdaterFixture {
  FakeService svc;
  TempDir dir{"updater"};
  fs::path exe = dir.path() / "app" / "ostrel-player";
  std::string running = fakeBuild("1.0.0");
  ApiClient client{svc.url(), 30s};
  ConfigStore config;
  std::optional<std::string> token = std::string("tok-1");
  std::atomic<int> relaunches{0};
  std::atomic<bool> pending{false};
  std::atomic<bool> taskExists{false};
  std::unique_ptr<Updater> updater;

  explicit UpdaterFixture(Config c = {}, std::string exePath = "",
                          const std::function<void(UpdaterOptions&)>& adjust = {})
      : config(withUrl(std::move(c), svc.url()), (dir.path() / "config.json").string()) {
    fs::create_directories(exe.parent_path());
    EXPECT_TRUE(writeFileAtomic(exe, running, 0755));
    UpdaterOptions o;
    o.version = "1.0.0";
    o.platform = "linux-amd64";
    std::string path = exePath.empty() ? exe.string() : exePath;
    o.executablePath = [path] { return path; };
    o.stagingDir = dir.path() / "staging";
    o.guardianTaskExists = [this] { return taskExists.load(); };
    o.relaunch = [this] { ++relaunches; };
    o.relaunchPending = [this] { return pending.load(); };
    o.download.say = nullptr;
    if (adjust) adjust(o);
    updater = std::make_unique<Updater>(
        UpdaterDeps{.client = client, .config = config, .usableToken = [this] { return token; }}, std::move(o));
  }
  static Config withUrl(Config c, const std::string& url) {
    c.apiBaseUrl = url;
    if (c.deviceId.empty()) c.deviceId = "dev-1";
    return c;
  }
  // Offers bytes as version v, signed with the pinned key unless told.
  void offer(const std::string& v, const std::string& bytes, std::string sig = "", std::string sha = "",
             std::string platform = "") {
    svc.script("/files/b", {{200, bytes, "application/octet-stream"}});
    Json m{{"updateAvailable", true},
           {"version", v},
           {"url", svc.url() + "/files/b"},
           {"sha256", sha.empty() ? sha256Hex(bytes) : sha},
           {"signature", sig.empty() ? signPinned(bytes) : sig},
           {"mandatory", false},
           {"notes", ""},
           {"latestVersion", v}};
    if (!platform.empty()) m["platform"] = platform;
    svc.script("/player/update/manifest", {{200, m.dump()}});
  }
  void noUpdate(const std::string& latest = "1.0.0") {
    svc.script("/player/update/manifest",
               {{200, Json{{"updateAvailable", false}, {"latestVersion", latest}}.dump()}});
  }
  static std::string updaterPlatform() { return updatePlatform(); }
  // Runs f and answers what it printed.
  template <class F>
  std::string printed(F f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
  }
};

}  // namespace

TEST(Updater, FirstCheckIsSpreadByDeviceAndThePeriodIsTenMinutes) {
  for (int hours : {0, 1, 6, 24}) {
    Config c;
    c.updateIntervalHours = hours;
    UpdaterFixture f(c);
    EXPECT_EQ(f.updater->period(), 10min) << hours;
  }
  for (const char* id : {"dev-1", "dev-2", "a-long-device-identifier"}) {
    Config c;
    c.deviceId = id;
    UpdaterFixture f(c);
    auto d = f.updater->firstDelay();
    EXPECT_GE(d, 60s) << id;
    EXPECT_LE(d, 149s) << id;
    EXPECT_EQ(d, std::chrono::seconds(60 + hashMod(id, 90))) << id;
  }
}

TEST(Updater, LoopChecksAfterTheFirstDelayThenEveryPeriod) {
  UpdaterFixture f;
  f.noUpdate();
  ManualClock clock;
  Context root = Context::background(clock);
  ::testing::internal::CaptureStdout();
  ServiceGroup group(root);
  group.add(f.updater->service());
  group.start();
  const auto first = f.updater->firstDelay();
  ASSERT_TRUE(clock.awaitSleepers(1));
  EXPECT_TRUE(f.svc.seen("/player/update/manifest").empty());
  clock.advance(first - 1s);
  ASSERT_TRUE(clock.awaitSleepers(1));
  EXPECT_TRUE(f.svc.seen("/player/update/manifest").empty());
  clock.advance(1s);
  ASSERT_TRUE(ostrel::testing::eventually([&] { return f.svc.seen("/player/update/manifest").size() == 1; }));
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(10min);
  ASSERT_TRUE(ostrel::testing::eventually([&] { return f.svc.seen("/player/update/manifest").size() == 2; }));
  group.stop();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("auto-update: checking every 10m0s (first check in " +
                          formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(first)) + ")\n",
                      0),
            0u)
      << out;
  auto q = f.svc.seen("/player/update/manifest")[0];
  EXPECT_EQ(q.queryValue("platform"), "linux-amd64");
  EXPECT_EQ(q.queryValue("current"), "1.0.0");
  EXPECT_EQ(q.header("Authorization"), "Bearer tok-1");
}

TEST(Updater, TickWithoutATokenAsksNothing) {
  UpdaterFixture f;
  f.noUpdate();
  f.token.reset();
  EXPECT_EQ(f.printed([&] { f.updater->tick(); }), "");
  EXPECT_TRUE(f.svc.seen("/player/update/manifest").empty());
}

TEST(Updater, ManifestFailuresAreQuietOnlyForServicesWithoutUpdates) {
  struct Case {
    int status;
    std::string body;
    bool quiet;
  } cases[] = {{404, "not here", true}, {405, "", true}, {500, "boom", false}, {200, "not json", false}};
  for (const auto& c : cases) {
    UpdaterFixture f;
    f.svc.script("/player/update/manifest", {{c.status, c.body}});
    std::string out = f.printed([&] { EXPECT_FALSE(f.updater->checkAndApplyUpdate("tok-1", "linux-amd64")); });
    if (c.quiet) {
      EXPECT_EQ(out, "") << c.status;
    } else {
      EXPECT_EQ(out.rfind("auto-update: manifest check failed: ", 0), 0u) << c.status << ": " << out;
    }
  }
  UpdaterFixture f;
  f.svc.script("/player/update/manifest", {{200, R"({"updateAvailable": true, "version": "2.0.0"})"}});
  EXPECT_EQ(f.printed([&] { f.updater->checkAndApplyUpdate("tok-1", "linux-amd64"); }),
            "auto-update: manifest check failed: the offered update lacks its version, address or checksum\n");
  f.noUpdate();
  EXPECT_EQ(f.printed([&] { f.updater->checkAndApplyUpdate("tok-1", "linux-amd64"); }), "");
}

TEST(Updater, InstalledBuildIsRecordedAndRelaunched) {
  UpdaterFixture f;
  const std::string next = fakeBuild("1.1.0");
  f.offer("1.1.0", next);
  std::string out = f.printed([&] { f.updater->tick(); });
  EXPECT_EQ(out, "auto-update: 1.1.0 available (current 1.0.0)\nauto-update: new build installed, relaunching\n");
  EXPECT_EQ(f.relaunches.load(), 1);
  EXPECT_EQ(hashOf(f.exe), sha256Hex(next));
  Config saved = f.config.snapshot();
  EXPECT_EQ(saved.lastAppliedVersion, "1.1.0");
  EXPECT_EQ(saved.lastAppliedSha, sha256Hex(next));
  auto onDisk = readFile(f.dir.path() / "config.json");
  ASSERT_TRUE(onDisk);
  EXPECT_NE(onDisk->find(sha256Hex(next)), std::string::npos);

  // Still offered after the swap: skipped, nothing downloaded again.
  f.svc.clear();
  EXPECT_EQ(f.printed([&] { EXPECT_FALSE(f.updater->checkAndApplyUpdate("tok-1", "linux-amd64")); }),
            "auto-update: 1.1.0 already applied but still offered - skipping (version/build mismatch?)\n");
  EXPECT_TRUE(f.svc.seen("/files/b").empty());
}

TEST(Updater, FailedVersionIsNotTriedAgainThisRun) {
  UpdaterFixture f;
  const std::string next = fakeBuild("1.1.0");
  f.offer("1.1.0", next, ostrel::testing::signWith(ostrel::testing::strangerKey(), next));
  EXPECT_EQ(f.printed([&] { f.updater->tick(); }),
            "auto-update: 1.1.0 available (current 1.0.0)\n"
            "auto-update: failed to apply 1.1.0: signature verify: update signature verification failed\n");
  EXPECT_EQ(f.updater->failedUpdateVersion(), "1.1.0");
  EXPECT_EQ(f.relaunches.load(), 0);
  EXPECT_EQ(hashOf(f.exe), sha256Hex(f.running));

  // Now honest, but the same version: skipped until the player restarts.
  f.offer("1.1.0", next);
  f.svc.clear();
  EXPECT_EQ(f.printed([&] { f.updater->tick(); }),
            "auto-update: skipping 1.1.0 - it failed to apply earlier this run\n");
  EXPECT_TRUE(f.svc.seen("/files/b").empty());
  // A newer one goes ahead.
  const std::string newer = fakeBuild("1.1.1");
  f.offer("1.1.1", newer);
  f.printed([&] { f.updater->tick(); });
  EXPECT_EQ(hashOf(f.exe), sha256Hex(newer));
  EXPECT_EQ(f.relaunches.load(), 1);
}

TEST(Updater, OfferNotNewerThanTheRunningBuildIsRefusedBeforeDownloading) {
  for (const char* v : {"0.9.9", "1.0.0", "1.0"}) {
    UpdaterFixture f;
    f.offer(v, fakeBuild(v));
    EXPECT_EQ(f.printed([&] { EXPECT_FALSE(f.updater->checkAndApplyUpdate("tok-1", "linux-amd64")); }),
              std::string("auto-update: ") + v + " offered but not newer than the running 1.0.0; refusing (anti-downgrade)\n");
    EXPECT_TRUE(f.svc.seen("/files/b").empty()) << v;
    EXPECT_EQ(f.updater->failedUpdateVersion(), "") << v;
  }
}

// A failed install records what the build really was: a genuine old build
// offered as "999.0" fails, and the next real update still goes in.
TEST(Updater, AFailedMisnamedBuildIsRecordedAsWhatItIs) {
  UpdaterFixture f;
  const std::string old = fakeBuild("0.9.0");
  f.offer("999.0", old);
  EXPECT_EQ(f.printed([&] { f.updater->tick(); }),
            "auto-update: 999.0 available (current 1.0.0)\n"
            "auto-update: failed to apply 999.0: downloaded build is 0.9.0, not newer than the running 1.0.0 "
            "(anti-downgrade)\n");
  EXPECT_EQ(f.updater->failedUpdateVersion(), "0.9.0");
  // The same bytes are not fetched again this run, whatever they are called.
  f.offer("999.1", old);
  f.svc.clear();
  EXPECT_EQ(f.printed([&] { f.updater->tick(); }), "auto-update: skipping 999.1 - it failed to apply earlier this run\n");
  EXPECT_TRUE(f.svc.seen("/files/b").empty());
  const std::string real = fakeBuild("1.1.0");
  f.offer("1.1.0", real);
  f.printed([&] { f.updater->tick(); });
  EXPECT_EQ(hashOf(f.exe), sha256Hex(real));
  EXPECT_EQ(f.relaunches.load(), 1);
}

// A manifest for the other system is refused before any download; one for
// this system (or one that does not say) goes ahead.
TEST(Updater, AManifestForTheOtherPlatformIsRefusedInOneLine) {
  UpdaterFixture f;
  const std::string next = fakeBuild("1.1.0");
  f.offer("1.1.0", next, "", "", "windows-amd64");
  EXPECT_EQ(f.printed([&] { EXPECT_FALSE(f.updater->checkAndApplyUpdate("tok-1", "linux-amd64")); }),
            "auto-update: 1.1.0 is offered for windows-amd64, not this linux-amd64 player; refusing\n");
  EXPECT_TRUE(f.svc.seen("/files/b").empty());
  EXPECT_EQ(f.updater->failedUpdateVersion(), "");
  EXPECT_EQ(hashOf(f.exe), sha256Hex(f.running));

  // A manifest that claims this platform for a build of the other is caught
  // by the build's own header.
  const std::string other = fakeBuild("1.1.0", 0, ostrel::testing::otherHeader());
  f.offer("1.1.0", other, "", "", f.updaterPlatform());
  const std::string out = f.printed([&] { f.updater->checkAndApplyUpdate("tok-1", f.updaterPlatform()); });
  EXPECT_NE(out.find("auto-update: failed to apply 1.1.0: build is for "), std::string::npos) << out;
  EXPECT_EQ(hashOf(f.exe), sha256Hex(f.running));
  EXPECT_EQ(ostrel::testing::folderEntries(f.exe.parent_path()), (std::vector<std::string>{"ostrel-player"}));
}

TEST(Updater, TheStartLineSaysWhatAKeylessBuildDoes) {
  EXPECT_EQ(updateKeyStartLine(true, true), "");
  EXPECT_EQ(updateKeyStartLine(true, false), "");
  EXPECT_EQ(updateKeyStartLine(false, false),
            "update: no update key is built in; this player installs no updates (OSTREL_DEV_UNSIGNED_UPDATES=1 lets "
            "a development build accept unsigned ones)");
  EXPECT_EQ(updateKeyStartLine(false, true),
            "update: no update key is built in and OSTREL_DEV_UNSIGNED_UPDATES=1: this development build accepts "
            "unsigned updates");
  // A keyless updater refuses before fetching; with the switch it installs.
  for (bool allowed : {false, true}) {
    UpdaterFixture f({}, "", [allowed](UpdaterOptions& o) {
      o.keyHex = "";
      o.unsignedAllowed = allowed;
    });
    const std::string next = fakeBuild("1.1.0");
    f.offer("1.1.0", next, "-");
    const std::string out = f.printed([&] { f.updater->tick(); });
    if (allowed) {
      EXPECT_EQ(hashOf(f.exe), sha256Hex(next)) << out;
    } else {
      EXPECT_EQ(out, "auto-update: 1.1.0 available (current 1.0.0)\n"
                     "auto-update: failed to apply 1.1.0: no update key is built into this player; refusing to "
                     "install an unverifiable build\n");
      EXPECT_TRUE(f.svc.seen("/files/b").empty());
      EXPECT_EQ(hashOf(f.exe), sha256Hex(f.running));
    }
  }
}

TEST(Updater, RelaunchPendingIsRetriedInsteadOfChecking) {
  UpdaterFixture f;
  f.noUpdate();
  f.pending = true;
  EXPECT_EQ(f.printed([&] { f.updater->tick(); }), "auto-update: retrying relaunch of the already-applied build\n");
  EXPECT_EQ(f.relaunches.load(), 1);
  EXPECT_TRUE(f.svc.seen("/player/update/manifest").empty());
}

#ifndef _WIN32
// An install folder this account cannot write: /proc, where nobody (root
// included) creates files. Builds are staged for the guardian there.
TEST(Updater, StagingRulesForTheGuardian) {
  struct Step {
    std::string version;
    int salt;
    std::string want;  // what the check prints
    bool downloads;
  };
  const std::string staged = "auto-update: {v} staged for the guardian (this account cannot write the install dir)\n";
  auto fill = [](std::string s, const std::string& v) {
    for (auto at = s.find("{v}"); at != std::string::npos; at = s.find("{v}")) s.replace(at, 3, v);
    return s;
  };
  Config c;
  c.lastStagedVersion = "1.4.0";
  c.lastStagedSha = sha256Hex(fakeBuild("1.4.0"));
  UpdaterFixture f(c, "/proc/ostrel-player");
  Step steps[] = {
      {"1.4", 0, "auto-update: 1.4 already staged for the guardian; not re-staging (a newer build will retry)\n", false},
      {"1.4.0", 0, "auto-update: 1.4.0 already staged for the guardian; not re-staging (a newer build will retry)\n",
       false},
      {"1.4.0", 3, "auto-update: 1.4.0 available (current 1.0.0)\n" + fill(staged, "1.4.0"), true},
      {"1.4.1", 0, "auto-update: 1.4.1 available (current 1.0.0)\n" + fill(staged, "1.4.1"), true},
  };
  for (const auto& s : steps) {
    const std::string bytes = fakeBuild(s.version, s.salt);
    f.offer(s.version, bytes);
    f.svc.clear();
    std::string out = f.printed([&] { EXPECT_FALSE(f.updater->checkAndApplyUpdate("tok-1", "linux-amd64")); });
    EXPECT_EQ(out, s.want) << s.version << "/" << s.salt;
    EXPECT_EQ(f.svc.seen("/files/b").size(), s.downloads ? 1u : 0u) << s.version;
    if (s.downloads) {
      EXPECT_EQ(f.config.snapshot().lastStagedVersion, s.version);
      EXPECT_EQ(f.config.snapshot().lastStagedSha, sha256Hex(bytes));
      auto marker = readFile(f.dir.path() / "staging" / "pending-update.json");
      ASSERT_TRUE(marker);
      EXPECT_EQ(Json::parse(*marker)["version"], s.version);
    }
  }
  EXPECT_EQ(f.relaunches.load(), 0);
}

// The version recorded for a staged build is the one inside its signed
// bytes: a manifest that calls a genuine build "999.0" cannot hold back the
// next real update, and the same bytes under any name are not fetched again.
TEST(Updater, AMisnamedStagedBuildDoesNotBlockTheNextRealUpdate) {
  UpdaterFixture f({}, "/proc/ostrel-player");
  const std::string genuine = fakeBuild("1.1.0");
  f.offer("999.0", genuine);
  auto check = [&] { return f.printed([&] { EXPECT_FALSE(f.updater->checkAndApplyUpdate("tok-1", "linux-amd64")); }); };
  EXPECT_EQ(check(), "auto-update: 999.0 available (current 1.0.0)\n"
                     "auto-update: 999.0 staged for the guardian (this account cannot write the install dir)\n");
  EXPECT_EQ(f.config.snapshot().lastStagedVersion, "1.1.0");
  EXPECT_EQ(f.config.snapshot().lastStagedSha, sha256Hex(genuine));
  auto saved = loadConfig((f.dir.path() / "config.json").string());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->lastStagedVersion, "1.1.0");

  f.svc.clear();
  EXPECT_EQ(check(), "auto-update: 999.0 already staged for the guardian; not re-staging (a newer build will retry)\n");
  EXPECT_TRUE(f.svc.seen("/files/b").empty());

  const std::string real = fakeBuild("1.2.0");
  f.offer("1.2.0", real);
  EXPECT_EQ(check(), "auto-update: 1.2.0 available (current 1.0.0)\n"
                     "auto-update: 1.2.0 staged for the guardian (this account cannot write the install dir)\n");
  EXPECT_EQ(f.config.snapshot().lastStagedVersion, "1.2.0");
  auto marker = decodePendingUpdate(readFile(f.dir.path() / "staging" / "pending-update.json").value_or(""));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->sha256, sha256Hex(real));
}

// Once the running build has reached the staged version (the guardian
// installed it), nothing is waiting any more.
TEST(Updater, TheStagedVersionIsForgottenOnceTheRunningBuildReachedIt) {
  for (const char* staged : {"0.9.0", "1.0.0", "1.0"}) {
    Config c;
    c.lastStagedVersion = staged;
    c.lastStagedSha = sha256Hex(fakeBuild(staged));
    UpdaterFixture f(c, "/proc/ostrel-player");
    f.noUpdate();
    f.printed([&] { f.updater->checkAndApplyUpdate("tok-1", "linux-amd64"); });
    EXPECT_EQ(f.config.snapshot().lastStagedVersion, "") << staged;
    EXPECT_EQ(f.config.snapshot().lastStagedSha, "") << staged;
    EXPECT_EQ(loadConfig((f.dir.path() / "config.json").string()).value_or(Config{}).lastStagedVersion, "")
        << staged;
  }
  Config ahead;
  ahead.lastStagedVersion = "1.0.1";
  ahead.lastStagedSha = sha256Hex(fakeBuild("1.0.1"));
  UpdaterFixture f(ahead, "/proc/ostrel-player");
  f.noUpdate();
  f.printed([&] { f.updater->checkAndApplyUpdate("tok-1", "linux-amd64"); });
  EXPECT_EQ(f.config.snapshot().lastStagedVersion, "1.0.1");
}

TEST(Updater, WatchdogRaisesOnlyWhenUpdatesDependOnAMissingGuardian) {
  struct Case {
    bool writable, taskExists, alert;
  } cases[] = {{true, false, false}, {true, true, false}, {false, true, false}, {false, false, true}};
  for (const auto& c : cases) {
    UpdaterFixture f({}, c.writable ? "" : "/proc/ostrel-player");
    f.taskExists = c.taskExists;
    platform::guardianTaskMissingFlag().store(!c.alert);
    std::string out = f.printed([&] { f.updater->checkGuardianWatchdog(); });
    EXPECT_EQ(platform::guardianTaskMissingFlag().load(), c.alert) << c.writable << c.taskExists;
    EXPECT_EQ(out.empty(), !c.alert) << out;
    if (c.alert) {
      EXPECT_EQ(out.rfind("auto-update: WATCHDOG ALERT - the OstrelGuardian SYSTEM task is MISSING;", 0), 0u);
    }
  }
  platform::guardianTaskMissingFlag().store(false);
}
#endif

TEST(UpdateCommand, ReportsProgressAndTheOutcome) {
  struct Reported {
    std::vector<Json> progress;
    UpdateCommandOutcome out;
  };
  auto run = [](UpdaterFixture& f) {
    Reported r;
    f.printed([&] { r.out = f.updater->runUpdateCommand("tok-1", [&](const Json& p) { r.progress.push_back(p); }); });
    return r;
  };
  const Json ack10{{"progress", 10},
                   {"stage", "Checking for a newer signed release"},
                   {"currentVersion", "1.0.0"},
                   {"platform", "linux-amd64"}};
  {
    UpdaterFixture f;
    f.noUpdate("1.0.0");
    auto r = run(f);
    EXPECT_EQ(r.progress, std::vector<Json>{ack10});
    EXPECT_EQ(r.out.error, "");
    EXPECT_EQ(r.out.result, (Json{{"progress", 100},
                                  {"stage", "Player is already up to date"},
                                  {"currentVersion", "1.0.0"},
                                  {"latestVersion", "1.0.0"},
                                  {"updated", false}}));
    EXPECT_FALSE(r.out.relaunch);
  }
  {
    UpdaterFixture f;
    const std::string next = fakeBuild("1.1.0");
    f.offer("1.1.0", next);
    auto r = run(f);
    ASSERT_EQ(r.progress.size(), 2u);
    EXPECT_EQ(r.progress[1], (Json{{"progress", 35},
                                   {"stage", "Downloading, verifying and installing the signed update"},
                                   {"currentVersion", "1.0.0"},
                                   {"latestVersion", "1.1.0"},
                                   {"platform", "linux-amd64"}}));
    EXPECT_EQ(r.out.result, (Json{{"progress", 100},
                                  {"stage", "Update installed; restarting the player"},
                                  {"previousVersion", "1.0.0"},
                                  {"latestVersion", "1.1.0"},
                                  {"updated", true}}));
    EXPECT_TRUE(r.out.relaunch);
    EXPECT_EQ(f.relaunches.load(), 0);  // the caller relaunches, after its report
    EXPECT_EQ(hashOf(f.exe), sha256Hex(next));
  }
  {
    UpdaterFixture f;
    const std::string next = fakeBuild("1.1.0");
    f.offer("1.1.0", next + "tampered", signPinned(next));
    auto r = run(f);
    EXPECT_EQ(r.progress.size(), 2u);
    EXPECT_EQ(r.out.error, "the signed update could not be installed; fetch the device logs for details");
    EXPECT_EQ(r.out.result, Json::object());
    EXPECT_EQ(hashOf(f.exe), sha256Hex(f.running));
  }
  {
    // An offer without its fields is no staged build, whatever is staged.
    UpdaterFixture f;
    f.svc.script("/player/update/manifest", {{200, R"({"updateAvailable": true})"}});
    auto r = run(f);
    EXPECT_EQ(r.out.error, "the signed update could not be installed; fetch the device logs for details");
  }
  {
    UpdaterFixture f;
    f.svc.script("/player/update/manifest", {{503, "down for maintenance"}});
    auto r = run(f);
    EXPECT_EQ(r.progress.size(), 1u);
    EXPECT_EQ(r.out.error.rfind("update check failed: api error (503)", 0), 0u) << r.out.error;
    EXPECT_EQ(r.out.result, Json::object());
  }
#ifndef _WIN32
  {
    UpdaterFixture f({}, "/proc/ostrel-player");
    f.offer("1.1.0", fakeBuild("1.1.0"));
    auto r = run(f);
    EXPECT_EQ(r.out.error, "");
    EXPECT_EQ(r.out.result, (Json{{"progress", 85},
                                  {"stage", "Update securely staged; the player service is applying it"},
                                  {"currentVersion", "1.0.0"},
                                  {"latestVersion", "1.1.0"},
                                  {"staged", true}}));
    // Already staged: the same answer, without a second download.
    f.svc.clear();
    r = run(f);
    EXPECT_EQ(r.out.result["staged"], true);
    EXPECT_TRUE(f.svc.seen("/files/b").empty());
  }
#endif
}

TEST(UpdateCommand, TheRowReportsProgressAndRelaunchesOnlyAfterItsReport) {
  struct Called {
    Json result = Json::object();
    std::string error;
    std::function<void()> afterReport;
    std::vector<Json> reports;  // the interim reports' bodies
  };
  auto call = [](UpdaterFixture& f, std::atomic<int>& relaunched) {
    Called out;
    const std::string token = "tok-cmd", id = "c1";
    const Json payload = Json::object();
    CommandCall c{token, id, payload, out.result, out.error, out.afterReport};
    CommandHandler row = updateCommandRow(*f.updater, f.client, [&relaunched] { ++relaunched; });
    f.printed([&] { row(c); });
    for (const auto& r : f.svc.seen("/player/commands/c1/report")) {
      EXPECT_EQ(r.header("Authorization"), "Bearer tok-cmd");
      out.reports.push_back(Json::parse(r.body));
    }
    return out;
  };
  {
    // An install: each step goes out as an interim report, and the relaunch
    // waits for the command's own report.
    UpdaterFixture f;
    f.svc.script("/player/commands/c1/report", {{200, "{}"}});
    f.offer("1.1.0", fakeBuild("1.1.0"));
    std::atomic<int> relaunched{0};
    Called out = call(f, relaunched);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.result["updated"], true);
    ASSERT_EQ(out.reports.size(), 2u);
    for (const Json& body : out.reports) {
      EXPECT_EQ(body["status"], "ACKED");
      EXPECT_FALSE(body.contains("error"));
    }
    EXPECT_EQ(out.reports[0]["result"]["progress"], 10);
    EXPECT_EQ(out.reports[1]["result"]["progress"], 35);
    EXPECT_EQ(relaunched.load(), 0);
    ASSERT_TRUE(out.afterReport);
    out.afterReport();
    EXPECT_EQ(relaunched.load(), 1);
    EXPECT_EQ(f.relaunches.load(), 0);
  }
  {
    // Already up to date, with the interim report refused: the outcome
    // stands and nothing relaunches.
    UpdaterFixture f;
    f.svc.script("/player/commands/c1/report", {{500, "{}"}});
    f.noUpdate("1.0.0");
    std::atomic<int> relaunched{0};
    Called out = call(f, relaunched);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.result["updated"], false);
    EXPECT_EQ(out.reports.size(), 1u);
    EXPECT_FALSE(out.afterReport);
  }
  {
    // A failed check is the command's error.
    UpdaterFixture f;
    f.svc.script("/player/commands/c1/report", {{200, "{}"}});
    f.svc.script("/player/update/manifest", {{503, "down for maintenance"}});
    std::atomic<int> relaunched{0};
    Called out = call(f, relaunched);
    EXPECT_EQ(out.error.rfind("update check failed: api error (503)", 0), 0u) << out.error;
    EXPECT_EQ(out.result, Json::object());
    EXPECT_FALSE(out.afterReport);
    EXPECT_EQ(relaunched.load(), 0);
  }
}
