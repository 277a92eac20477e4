#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>
#include <future>

#include "base/files.hpp"
#include "base/timefmt.hpp"
#include "guardian/files.hpp"
#include "guardian/guardian.hpp"
#include "support/fake_runner.hpp"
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
#ifdef _WIN32
    // On Windows the file counts only as SYSTEM's or the Administrators';
    // this one belongs to the account running the test, so none counts.
    EXPECT_FALSE(k.has_value()) << c.text;
#else
    EXPECT_EQ(k.has_value(), c.ok) << c.text;
#endif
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
    ostrel::testing::FakeRunner tools;
    tools.otherwise = fail("exit status 1");
    pass.autologonHost = [&](const GuardianPaths& p, const fs::path& target) {
      return makeWindowsAutologonHost({.systemRoot = "",
                                       .paths = p,
                                       .target = target,
                                       .runner = tools,
                                       .uptime = [] { return std::chrono::milliseconds(0); }});
    };
    EXPECT_EQ(guardianMain(pass), 0);
    EXPECT_EQ(tools.calls.size(), 1u);  // the task query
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

#ifndef _WIN32
namespace {

struct Stat {
  bool exists = false;
  bool regular = false;
  uid_t uid = 0;
  unsigned mode = 0;
};
Stat lstatOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {true, S_ISREG(st.st_mode), st.st_uid, static_cast<unsigned>(st.st_mode & 07777)};
}

}  // namespace

// The guardian writes its marker into a folder the player's group can write,
// and its state and log into its own. A name planted there beforehand, as a
// link to some victim file or as a file of another account, is never written
// through: the victim keeps its bytes and the marker is a regular file of
// the guardian's own, readable by all.
TEST(GuardianFiles, PlantedNamesAreNeverWrittenThrough) {
  const TimePoint t = parseTime("2026-03-01T02:03:04Z");
  ManualClock clock;
  for (int kind : {0, 1}) {
    if (kind == 1 && ::geteuid() != 0) continue;  // a file of another account needs root to make
    SCOPED_TRACE(kind == 0 ? "a link" : "a file of another owner");
    TempDir dir("planted");
    GuardianPaths p{dir.path() / "data"};
    fs::create_directories(p.guardianWorkDir());
    const fs::path victim = dir.path() / "victim";
    ostrel::testing::writeText(victim, "victim's bytes");
    const fs::path tmps[] = {p.guardianHealthPath().string() + ".tmp", p.guardianStatePath().string() + ".tmp"};
    for (const auto& tmp : tmps) {
      if (kind == 0) {
        fs::create_symlink(victim, tmp);
      } else {
        ostrel::testing::writeText(tmp, "member's bytes");
        ASSERT_EQ(::chown(tmp.c_str(), 65534, 65534), 0);
      }
    }
    GuardianLog log(p.guardianLogPath(), clock);
    writeGuardianHealth(p, true, true, t, log);
    writeGuardianState(p, GuardianState{.lastAppliedVersion = "1.2.3"});

    EXPECT_EQ(ostrel::testing::readAll(victim), "victim's bytes");
    const Stat marker = lstatOf(p.guardianHealthPath());
    EXPECT_TRUE(marker.regular);
    EXPECT_EQ(marker.uid, ::geteuid());
    EXPECT_EQ(marker.mode, 0644u);
    EXPECT_EQ(readFile(p.guardianHealthPath()).value_or(""), encodeGuardianHealth(true, true, t));
    EXPECT_TRUE(lstatOf(p.guardianStatePath()).regular);
    EXPECT_EQ(lstatOf(p.guardianStatePath()).mode, 0600u);
    EXPECT_EQ(readGuardianState(p).lastAppliedVersion, "1.2.3");
    for (const auto& tmp : tmps) {
      if (kind == 1) {
        EXPECT_EQ(ostrel::testing::readAll(tmp), "member's bytes");
      }
      EXPECT_TRUE(fs::exists(fs::symlink_status(tmp)));  // left where it was, untouched
    }
    // Nothing else: no temporary file left over.
    EXPECT_EQ(ostrel::testing::folderEntries(p.data),
              (std::vector<std::string>{"guardian-health.json", "guardian-health.json.tmp", "guardian-work"}));
    EXPECT_EQ(ostrel::testing::folderEntries(p.guardianWorkDir()),
              (std::vector<std::string>{"guardian-state.json", "guardian-state.json.tmp"}));
  }
}

// The log is appended only to a regular file of the guardian's own with a
// single name: a link or a second name of another file loses the line.
TEST(GuardianFiles, TheLogIsNeverWrittenThroughALinkOrASecondName) {
  TempDir dir("glogplant");
  ManualClock clock;
  const fs::path victim = dir.path() / "victim";
  ostrel::testing::writeText(victim, "victim's bytes");
  fs::create_directories(dir.path() / "soft");
  fs::create_symlink(victim, dir.path() / "soft" / "guardian.log");
  GuardianLog(dir.path() / "soft" / "guardian.log", clock)("run start");
  fs::create_directories(dir.path() / "hard");
  fs::create_hard_link(victim, dir.path() / "hard" / "guardian.log");
  GuardianLog(dir.path() / "hard" / "guardian.log", clock)("run start");
  EXPECT_EQ(ostrel::testing::readAll(victim), "victim's bytes");

  GuardianLog(dir.path() / "guardian.log", clock)("run start");
  EXPECT_EQ(lstatOf(dir.path() / "guardian.log").mode, 0600u);
  EXPECT_EQ(ostrel::testing::readAll(dir.path() / "guardian.log"), GuardianLog::line(clock.now(), "run start"));
}

// guardian-kiosk.json decides whose account logs on and is restarted: only
// the installation's file counts. Whatever else is found under its name is
// no kiosk at all, and reading it never stalls the pass.
TEST(GuardianFiles, OnlyTheInstallationsKioskFileCounts) {
  const std::string good = R"({"kioskUser":"kiosk","domain":"CORP"})";
  struct Case {
    std::string what;
    std::function<void(const fs::path& file, const fs::path& dir)> plant;
    bool needsRoot = false;
  } cases[] = {
      {"owned by another account",
       [&](const fs::path& f, const fs::path&) {
         ostrel::testing::writeText(f, good);
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       },
       true},
      {"group-writable", [&](const fs::path& f, const fs::path&) {
         ostrel::testing::writeText(f, good, fs::perms(0664));
       }},
      {"writable by others", [&](const fs::path& f, const fs::path&) {
         ostrel::testing::writeText(f, good, fs::perms(0646));
       }},
      {"a link to a good file", [&](const fs::path& f, const fs::path& d) {
         ostrel::testing::writeText(d / "elsewhere.json", good);
         fs::create_symlink(d / "elsewhere.json", f);
       }},
      {"a named pipe", [&](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }},
      {"100 MB", [&](const fs::path& f, const fs::path&) {
         std::string big = good;
         big.resize(100u << 20, ' ');  // still valid JSON
         ostrel::testing::writeText(f, big);
       }},
      {"a folder", [&](const fs::path& f, const fs::path&) { fs::create_directories(f); }},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.what);
    TempDir dir("kioskplant");
    GuardianPaths p{dir.path() / "data"};
    fs::create_directories(p.data);
    ASSERT_NO_FATAL_FAILURE(c.plant(p.kioskInfoPath(), dir.path()));
    std::vector<std::string> logged;
    auto read = std::async(std::launch::async, [&] {
      return kioskInfo(p, "PC-1", [&](const std::string& l) { logged.push_back(l); });
    });
    const bool finished = read.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "reading guardian-kiosk.json is stuck";
    if (!finished) {
      int fd = ::open(p.kioskInfoPath().c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    EXPECT_FALSE(read.get().has_value());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("guardian-kiosk.json ignored (", 0), 0u) << logged[0];
  }

  // The installation's own file, with names that pass the account rules.
  TempDir dir("kioskgood");
  GuardianPaths p{dir.path()};
  struct Names {
    std::string text;
    bool ok;
  } names[] = {
      {good, true},
      {R"({"kioskUser":"root"})", false},
      {R"({"kioskUser":"-kiosk"})", false},
      {R"({"kioskUser":"kiosk\nx"})", false},
      {R"({"kioskUser":"kiosk","domain":"CORP\u2019; x"})", false},
      {R"({"kioskUser":"kiosk","domain":"-M"})", false},
  };
  for (const auto& n : names) {
    ostrel::testing::writeText(p.kioskInfoPath(), n.text, fs::perms(0644));
    std::vector<std::string> logged;
    EXPECT_EQ(kioskInfo(p, "PC-1", [&](const std::string& l) { logged.push_back(l); }).has_value(), n.ok) << n.text;
    EXPECT_EQ(logged.size(), n.ok ? 0u : 1u) << n.text;
  }
}
#endif

// The kiosk domain defaults to the computer's NetBIOS name, which Windows
// keeps in COMPUTERNAME; the DNS host name differs from it beyond 15 letters.
TEST(GuardianFiles, TheKioskDomainIsTheComputerNameVariable) {
  EXPECT_EQ(kioskComputerName("SIGNAGE-LOBBY-0", "signage-lobby-0042"), "SIGNAGE-LOBBY-0");
  EXPECT_EQ(kioskComputerName("", "box"), "box");

  ostrel::testing::setEnv("COMPUTERNAME", "SIGNAGE-LOBBY-0");
  const std::string seen = systemGuardianPass().computerName;
  ostrel::testing::unsetEnv("COMPUTERNAME");
  EXPECT_EQ(seen, "SIGNAGE-LOBBY-0");
}
