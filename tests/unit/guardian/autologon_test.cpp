// The autologon heal's decisions against a scripted machine, on the manual
// clock: drift, deferrals, the stuck-at-login streak, the spaced recovery
// reboots, the re-provision flag, and the player-task heal.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "base/timefmt.hpp"
#include "guardian/autologon.hpp"
#include "support/process.hpp"

using namespace ostrel;
using namespace ostrel::guardian;
using namespace std::chrono_literals;
using ostrel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

class FakeHost final : public AutologonHost {
public:
  AutologonValues values{"1", "kiosk", "BOX", false};
  std::optional<std::string> readError;
  bool session = false;
  bool servicing = false;
  std::chrono::milliseconds uptime = 1h;
  bool taskExists = true;
  std::optional<std::string> registerError;

  int reads = 0, writes = 0, tier2s = 0, reboots = 0;
  std::vector<std::string> registered;

  Result<AutologonValues> readAutologon(const KioskInfo&) override {
    ++reads;
    if (readError) return fail(*readError);
    return values;
  }
  std::string driftReason(const AutologonValues& v) const override { return "drift user=" + v.userName; }
  Result<void> writeAutologon(const KioskInfo& k) override {
    ++writes;
    values = {"1", k.user, k.domain, false};
    return {};
  }
  void tier2(const KioskInfo&, const std::function<void(const std::string&)>&) override { ++tier2s; }
  bool kioskSessionActive(const std::string&) override { return session; }
  bool servicingInProgress() override { return servicing; }
  std::string servicingName() const override { return "servicing is in progress"; }
  std::chrono::milliseconds systemUptime() override { return uptime; }
  void reboot() override { ++reboots; }
  bool playerTaskExists() override { return taskExists; }
  Result<void> reRegisterPlayerTask(const std::string& userId) override {
    registered.push_back(userId);
    if (registerError) return fail(*registerError);
    return {};
  }
};

#ifndef _WIN32
// A folder in which no new file can be created for a while: read-only for
// an ordinary account, immutable for root (whom modes do not stop).
struct FrozenFolder {
  explicit FrozenFolder(const fs::path& d) : dir(d) {
    if (::geteuid() != 0) {
      ok = ::chmod(dir.c_str(), 0500) == 0;
      return;
    }
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  ~FrozenFolder() {
    if (::geteuid() != 0) {
      ::chmod(dir.c_str(), 0755);
      return;
    }
    int flags = 0;
    if (ok && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }
  fs::path dir;
  int fd = -1;
  bool ok = false;
};
#endif

class AutologonHealTest : public ::testing::Test {
protected:
  AutologonHealTest() : paths{dir.path() / "OstrelPlayer"}, log(paths.guardianLogPath(), clock) {
    fs::create_directories(paths.guardianWorkDir());
    clock.setNow(TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)) + 2h);
  }

  // One pass of the autologon part; the log lines it wrote, without times.
  std::vector<std::string> pass(bool locked = true, std::optional<KioskInfo> kiosk = KioskInfo{"kiosk", "BOX"}) {
    AutologonHeal heal(paths, std::move(kiosk), host, clock, log, locked);
    heal.autologonSelfHeal();
    return newLines();
  }
  std::vector<std::string> taskPass(std::optional<KioskInfo> kiosk = KioskInfo{"kiosk", "BOX"}) {
    AutologonHeal heal(paths, std::move(kiosk), host, clock, log, true);
    heal.healPlayerTask();
    return newLines();
  }
  std::vector<std::string> newLines() {
    std::vector<std::string> out;
    const std::string text = readFile(paths.guardianLogPath()).value_or("");
    for (size_t at = seen; at < text.size();) {
      size_t end = text.find("\r\n", at);
      out.push_back(text.substr(at + 20, end - at - 20));  // "YYYY-MM-DD hh:mm:ss "
      at = end + 2;
    }
    seen = text.size();
    return out;
  }
  GuardianState state() const { return readGuardianState(paths); }
  bool healthMarker() const { return fs::exists(paths.guardianHealthPath()); }

  TempDir dir{"autologon"};
  ManualClock clock;
  GuardianPaths paths;
  GuardianLog log;
  FakeHost host;
  size_t seen = 0;
};

using Lines = std::vector<std::string>;

}  // namespace

TEST(AutologonDrift, WhatCountsAsDrift) {
  const KioskInfo kiosk{"kiosk", "BOX"};
  struct Case {
    AutologonValues v;
    bool drift;
  } cases[] = {
      {{"1", "kiosk", "BOX", false}, false},
      {{"1", "KIOSK", "box", false}, false},  // letter case is not drift
      {{"0", "kiosk", "BOX", false}, true},
      {{"", "kiosk", "BOX", false}, true},
      {{"1 ", "kiosk", "BOX", false}, true},  // only the trimmed read-back is "1"
      {{"1", "kiosk2", "BOX", false}, true},
      {{"1", "kiosk", "OTHER", false}, true},
      {{"1", "kiosk", "BOX", true}, true},  // a counter, even of 0, ends automatic logon
  };
  for (const auto& c : cases)
    EXPECT_EQ(autologonDrifted(c.v, kiosk), c.drift) << c.v.autoAdminLogon << "/" << c.v.userName;
}

TEST_F(AutologonHealTest, DriftIsRepairedOnEveryPassAndAHealthySessionClearsTheRecord) {
  GuardianState s;
  s.noSessionStreak = 1;
  s.lastNoSessionAt = "2026-03-01T01:00:00Z";
  s.autologonRebootCount = 1;
  s.lastAutologonReboot = "2026-03-01T01:00:00Z";
  writeGuardianState(paths, s);
  ASSERT_TRUE(writeFileAtomic(paths.guardianHealthPath(), "{}"));
  host.values.userName = "intruder";
  host.session = true;
  EXPECT_EQ(pass(), (Lines{"autologon re-assert (drift user=intruder): user=\"kiosk\" domain=\"BOX\""}));
  EXPECT_EQ(host.writes, 1);
  EXPECT_EQ(host.tier2s, 1);
  GuardianState want;
  want.lastAutologonReboot = "2026-03-01T01:00:00Z";  // the spacing outlives a healthy period
  EXPECT_EQ(state(), want);
  EXPECT_FALSE(healthMarker());

  // Intact and healthy: nothing written, nothing logged.
  const auto before = fs::last_write_time(paths.guardianStatePath());
  EXPECT_EQ(pass(), Lines{});
  EXPECT_EQ(host.writes, 1);
  EXPECT_EQ(fs::last_write_time(paths.guardianStatePath()), before);
}

TEST_F(AutologonHealTest, ServicingAndTheBootGraceDeferRecoveryWithoutCounting) {
  host.servicing = true;
  EXPECT_EQ(pass(), (Lines{"no kiosk session but servicing is in progress; deferring stuck-at-login recovery"}));
  host.servicing = false;
  host.uptime = 4min + 12600ms;
  EXPECT_EQ(pass(), (Lines{"no kiosk session but the box has only been up 4m13s (< 10m0s boot grace); deferring "
                           "recovery"}));
  EXPECT_EQ(state(), GuardianState{});
  EXPECT_EQ(host.reboots, 0);
  EXPECT_EQ(host.writes, 0);
}

// A box that stays at the logon screen: two counted passes confirm it, two
// reboots six hours apart, then the flag; a healthy session resets it all.
TEST_F(AutologonHealTest, StuckAtLoginRebootsTwiceSixHoursApartThenFlagsTheBox) {
  const TimePoint t0 = clock.now();
  EXPECT_EQ(pass(), (Lines{"no kiosk session observed (streak 1/2)"}));
  clock.advance(60s);  // too soon after the counted pass
  EXPECT_EQ(pass(), Lines{});
  EXPECT_EQ(state().noSessionStreak, 1);
  EXPECT_EQ(state().lastNoSessionAt, formatRfc3339Utc(t0));

  clock.advance(40s);  // 100 s after the first counted pass
  const TimePoint firstReboot = clock.now();
  EXPECT_EQ(pass(), (Lines{"no kiosk session observed (streak 2/2)",
                           "autologon re-assert (no kiosk session despite intact autologon flags): user=\"kiosk\" "
                           "domain=\"BOX\"",
                           "stuck-at-login: no kiosk session; rebooting (attempt 1/2) to trigger autologon"}));
  EXPECT_EQ(host.reboots, 1);
  EXPECT_EQ(host.writes, 1);
  EXPECT_EQ(state().autologonRebootCount, 1);
  EXPECT_EQ(state().lastAutologonReboot, formatRfc3339Utc(firstReboot));

  // Back from the reboot: the streak was kept, so the first counted pass
  // confirms again, and the cooldown decides.
  clock.advance(2h);
  EXPECT_EQ(pass(), (Lines{"no kiosk session observed (streak 3/2)",
                           "autologon re-assert (no kiosk session despite intact autologon flags): user=\"kiosk\" "
                           "domain=\"BOX\"",
                           "stuck-at-login but within reboot cooldown (last " + formatRfc3339Utc(firstReboot) +
                               "); not rebooting"}));
  EXPECT_EQ(host.reboots, 1);

  clock.setNow(firstReboot + 6h);
  EXPECT_EQ(pass().back(), "stuck-at-login: no kiosk session; rebooting (attempt 2/2) to trigger autologon");
  EXPECT_EQ(host.reboots, 2);
  EXPECT_FALSE(healthMarker());

  clock.advance(7h);
  EXPECT_EQ(pass().back(),
            "stuck-at-login PERSISTS after 2 recovery reboot(s); halting further reboots and flagging the box for "
            "re-provision (re-run appliance-setup, consider -StoreKioskPassword for Tier-2 LSA-secret restore)");
  EXPECT_EQ(host.reboots, 2);
  EXPECT_TRUE(state().autologonStuck);
  const std::string marker = readFile(paths.guardianHealthPath()).value_or("");
  EXPECT_NE(marker.find("\"autologonStuck\": true"), std::string::npos) << marker;
  EXPECT_NE(marker.find("\"needsReprovision\": true"), std::string::npos) << marker;

  clock.advance(2min);
  EXPECT_EQ(pass().back(), "stuck-at-login persists and box already flagged for re-provision; not rebooting");
  EXPECT_EQ(host.reboots, 2);

  host.session = true;
  EXPECT_EQ(pass(), Lines{});
  EXPECT_FALSE(healthMarker());
  const GuardianState after = state();
  EXPECT_EQ(after.noSessionStreak, 0);
  EXPECT_EQ(after.autologonRebootCount, 0);
  EXPECT_FALSE(after.autologonStuck);
  EXPECT_FALSE(after.lastAutologonReboot.empty());
}

TEST_F(AutologonHealTest, AHealthySessionResetsTheCountButNotTheSpacing) {
  GuardianState s;
  s.noSessionStreak = 2;
  s.lastNoSessionAt = formatRfc3339Utc(clock.now() - 10min);
  s.autologonRebootCount = 1;
  s.lastAutologonReboot = formatRfc3339Utc(clock.now() - 15min);
  writeGuardianState(paths, s);
  ASSERT_TRUE(writeFileAtomic(paths.guardianHealthPath(), "{}"));
  host.session = true;
  (void)pass();
  EXPECT_FALSE(healthMarker());
  EXPECT_EQ(state().autologonRebootCount, 0);

  host.session = false;
  (void)pass();
  clock.advance(2min);
  EXPECT_EQ(pass().back(), "stuck-at-login but within reboot cooldown (last " + s.lastAutologonReboot +
                               "); not rebooting");
  EXPECT_EQ(host.reboots, 0);
}

TEST_F(AutologonHealTest, NoRebootWithoutADurableCooldown) {
  GuardianState s;
  s.noSessionStreak = 1;
  s.lastNoSessionAt = formatRfc3339Utc(clock.now() - 10min);
  writeGuardianState(paths, s);

  // An unverified lockdown: the streak still counts, the reboot is refused.
  EXPECT_EQ(pass(/*locked=*/false).back(),
            "stuck-at-login but guardian-work dir is NOT locked; cannot persist a durable reboot-cooldown, so NOT "
            "rebooting (avoids a loop)");
  EXPECT_EQ(host.reboots, 0);
  EXPECT_EQ(state().noSessionStreak, 2);

  // A state file that can no longer be replaced: the reboot time does not
  // read back, so no reboot.
  clock.advance(5min);
  {
#ifdef _WIN32
    // Held open without delete sharing, the file cannot be renamed over.
    std::ifstream holder(paths.guardianStatePath());
#else
    // No new name can be made in the work folder (the log, which exists
    // already, still takes lines).
    FrozenFolder frozen(paths.guardianWorkDir());
    if (!frozen.ok) GTEST_SKIP() << "this file system cannot refuse new files to root";
#endif
    EXPECT_EQ(pass().back(),
              "could not persist the reboot-cooldown timestamp (read-back mismatch); NOT rebooting to avoid a loop");
  }
  EXPECT_EQ(host.reboots, 0);
}

TEST_F(AutologonHealTest, ARebootRecordedInTheFutureKeepsTheCooldown) {
  GuardianState s;
  s.noSessionStreak = 1;
  s.lastNoSessionAt = formatRfc3339Utc(clock.now() - 10min);
  s.autologonRebootCount = 1;
  s.lastAutologonReboot = formatRfc3339Utc(clock.now() + 3h);  // the clock was moved back
  writeGuardianState(paths, s);
  clock.advance(8h);  // 5 h past the recorded time
  EXPECT_EQ(pass().back(),
            "stuck-at-login but within reboot cooldown (last " + s.lastAutologonReboot + "); not rebooting");
  clock.advance(61min);
  EXPECT_EQ(pass().back(), "stuck-at-login: no kiosk session; rebooting (attempt 2/2) to trigger autologon");
}

TEST_F(AutologonHealTest, OnlyAKioskBoxIsTouched) {
  host.values = {};
  EXPECT_EQ(pass(true, std::nullopt), Lines{});
  EXPECT_EQ(host.reads, 0);

  host.readError = "display manager \"sddm\" is neither LightDM nor GDM; automatic login is not managed";
  EXPECT_EQ(pass(), (Lines{"autologon: display manager \"sddm\" is neither LightDM nor GDM; automatic login is "
                           "not managed"}));
  EXPECT_EQ(host.writes, 0);
  EXPECT_EQ(host.reboots, 0);
}

TEST_F(AutologonHealTest, AMissingPlayerTaskIsRegisteredAgainOnAKioskBox) {
  EXPECT_EQ(taskPass(), Lines{});
  host.taskExists = false;
  EXPECT_EQ(taskPass(std::nullopt), (Lines{"OstrelPlayer task missing but this is not a kiosk box; leaving it to "
                                           "the logged-in player to self-register"}));
  EXPECT_TRUE(host.registered.empty());
  EXPECT_EQ(taskPass(), (Lines{"OstrelPlayer task missing; re-registering for BOX\\kiosk",
                               "OstrelPlayer task re-registered"}));
  host.registerError = "exit status 1: Access is denied.";
  EXPECT_EQ(taskPass(), (Lines{"OstrelPlayer task missing; re-registering for BOX\\kiosk",
                               "OstrelPlayer re-register failed: exit status 1: Access is denied."}));
  EXPECT_EQ(host.registered, (std::vector<std::string>{"BOX\\kiosk", "BOX\\kiosk"}));
}
