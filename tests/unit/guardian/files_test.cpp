#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/timefmt.hpp"
#include "guardian/files.hpp"
#include "guardian/guardian.hpp"
#include "support/process.hpp"

using namespace ostrel;
using namespace ostrel::guardian;
using ostrel::testing::TempDir;
namespace fs = std::filesystem;

TEST(GuardianFiles, LayoutInTheDataFolder) {
  GuardianPaths p{fs::path("/pd") / "OstrelPlayer"};
  EXPECT_EQ(p.guardianStatePath(), fs::path("/pd/OstrelPlayer/guardian-work/guardian-state.json"));
  EXPECT_EQ(p.guardianLogPath(), fs::path("/pd/OstrelPlayer/guardian-work/guardian.log"));
  EXPECT_EQ(p.ostrelStagingDir(), fs::path("/pd/OstrelPlayer/staging"));
  EXPECT_EQ(p.guardianHealthPath(), fs::path("/pd/OstrelPlayer/guardian-health.json"));
  EXPECT_EQ(p.kioskInfoPath(), fs::path("/pd/OstrelPlayer/guardian-kiosk.json"));
  EXPECT_EQ(p.kioskShellInfoPath(), fs::path("/pd/OstrelPlayer/kiosk-shell.json"));
  EXPECT_EQ(p.storedPasswordPath(), fs::path("/pd/OstrelPlayer/guardian-work/kiosk-cred.dpapi"));
}

TEST(GuardianFiles, StateLeavesOutEmptyValuesAndSurvivesBadFiles) {
  EXPECT_EQ(encodeGuardianState({}), "{}");
  GuardianState s{"1.4.0", "2026-03-01T02:00:00Z", 3, "2026-03-01T01:55:00Z", 2, true};
  const std::string text = encodeGuardianState(s);
  EXPECT_EQ(text,
            "{\n  \"lastAppliedVersion\": \"1.4.0\",\n  \"lastAutologonReboot\": \"2026-03-01T02:00:00Z\",\n"
            "  \"noSessionStreak\": 3,\n  \"lastNoSessionAt\": \"2026-03-01T01:55:00Z\",\n"
            "  \"autologonRebootCount\": 2,\n  \"autologonStuck\": true\n}");
  EXPECT_EQ(decodeGuardianState(text), s);
  EXPECT_EQ(decodeGuardianState("not json"), GuardianState{});
  EXPECT_EQ(decodeGuardianState(R"({"lastAppliedVersion": 7, "noSessionStreak": "x"})"), GuardianState{});

  TempDir dir("gstate");
  GuardianPaths p{dir.path()};
  EXPECT_EQ(readGuardianState(p), GuardianState{});
  fs::create_directories(p.guardianWorkDir());
  writeGuardianState(p, s);
  EXPECT_EQ(readGuardianState(p), s);
}

TEST(GuardianFiles, LogLinesAreAppendedInLocalTimeWithCrLf) {
  TempDir dir("glog");
  ManualClock clock;
  GuardianLog log(dir.path() / "guardian.log", clock);
  log("run start");
  clock.advance(std::chrono::seconds(61));
  log("run complete");
  const std::string text = readFile(dir.path() / "guardian.log").value_or("");
  EXPECT_EQ(text, GuardianLog::line(clock.now() - std::chrono::seconds(61), "run start") +
                      GuardianLog::line(clock.now(), "run complete"));
  const std::string one = GuardianLog::line(clock.now(), "x");
  ASSERT_EQ(one.size(), 19u + 1 + 1 + 2);
  EXPECT_EQ(one.substr(19), " x\r\n");
  EXPECT_EQ(one[4], '-');
  EXPECT_EQ(one[10], ' ');
  EXPECT_EQ(one[13], ':');
  // A log that cannot be written loses the line quietly.
  GuardianLog nowhere(dir.path() / "missing" / "guardian.log", clock);
  nowhere("lost");
}

TEST(GuardianFiles, HealthMarkerAndKioskInfo) {
  const TimePoint t = parseTime("2026-03-01T02:03:04.567Z");
  EXPECT_EQ(encodeGuardianHealth(true, false, t), "{\n  \"autologonStuck\": true,\n  \"updatedAt\": \"2026-03-01T02:03:04Z\"\n}");
  EXPECT_EQ(encodeGuardianHealth(false, true, t),
            "{\n  \"needsReprovision\": true,\n  \"updatedAt\": \"2026-03-01T02:03:04Z\"\n}");

  TempDir dir("ghealth");
  GuardianPaths p{dir.path()};
  ManualClock clock;
  GuardianLog log(dir.path() / "guardian.log", clock);
  writeGuardianHealth(p, true, true, t, log);
  EXPECT_EQ(readFile(p.guardianHealthPath()).value_or(""), encodeGuardianHealth(true, true, t));
#ifndef _WIN32
  EXPECT_EQ(ostrel::testing::fileMode(p.guardianHealthPath()), 0644u);
#endif
  clearGuardianHealth(p);
  clearGuardianHealth(p);
  EXPECT_FALSE(fs::exists(p.guardianHealthPath()));

  EXPECT_FALSE(kioskInfo(p, "PC-1"));
  struct Case {
    std::string text;
    bool ok;
    std::string user, domain;
  } cases[] = {
      {R"({"kioskUser":"kiosk","domain":"CORP"})", true, "kiosk", "CORP"},
      {R"({"kioskUser":"kiosk"})", true, "kiosk", "PC-1"},
      {R"({"kioskUser":""})", false, "", ""},
      {R"({"domain":"CORP"})", false, "", ""},
      {"not json", false, "", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(writeFileAtomic(p.kioskInfoPath(), c.text));
    auto k = kioskInfo(p, "PC-1");
    EXPECT_EQ(k.has_value(), c.ok) << c.text;
    if (k) {
      EXPECT_EQ(k->user, c.user);
      EXPECT_EQ(k->domain, c.domain);
    }
  }
}

TEST(GuardianPass, LogsItsStepsAndSkipsTheInstallWithoutALock) {
  TempDir dir("gpass");
  ManualClock clock;
  for (bool locked : {true, false}) {
    GuardianPass pass;
    pass.paths = GuardianPaths{dir.path() / (locked ? "a" : "b")};
    pass.version = "1.2.3";
    pass.pinnedKey = std::string(64, '0');
    pass.target = dir.path() / "app" / "ostrel-player";
    pass.clock = &clock;
    pass.lockWorkDir = [locked](const fs::path& d, const LogFn&) {
      fs::create_directories(d);
      return locked;
    };
    pass.bounce = [](const fs::path&, const LogFn&) { FAIL() << "nothing was installed"; };
    // A machine where every tool fails: no player task, and no kiosk file,
    // so the heal only says so, after the start and before the install.
    int toolRuns = 0;
    pass.autologonHost = [&](const GuardianPaths& p, const fs::path& target) {
      return makeWindowsAutologonHost({.systemRoot = "",
                                       .paths = p,
                                       .target = target,
                                       .run = [&](const std::vector<std::string>&, bool) -> Result<std::string> {
                                         ++toolRuns;
                                         return fail("exit status 1");
                                       },
                                       .uptime = [] { return std::chrono::milliseconds(0); }});
    };
    EXPECT_EQ(guardianMain(pass), 0);
    EXPECT_EQ(toolRuns, 1);  // the task query
    const std::string log = readFile(pass.paths.guardianLogPath()).value_or("");
    std::string want = GuardianLog::line(clock.now(), std::string("run start (version 1.2.3, work-dir locked=") +
                                                          (locked ? "true" : "false") + ")");
    want += GuardianLog::line(clock.now(), "OstrelPlayer task missing but this is not a kiosk box; leaving it to the "
                                           "logged-in player to self-register");
    if (!locked)
      want += GuardianLog::line(clock.now(),
                                "skipping update-apply: guardian-work dir could not be locked to SYSTEM/Admins");
    want += GuardianLog::line(clock.now(), "run complete");
    EXPECT_EQ(log, want);
    EXPECT_FALSE(fs::exists(pass.paths.guardianStatePath()));
  }
}
