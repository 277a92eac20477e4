// The Linux host of the autologon heal on a scratch root: LightDM and GDM
// automatic login read and repaired in their key files, other display
// managers reported, logind, dpkg/apt, and the player's user unit.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "guardian/display_manager.hpp"
#include "support/fake_runner.hpp"
#include "support/process.hpp"

using namespace ostrel;
using namespace ostrel::guardian;
using ostrel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

class LinuxHostTest : public ::testing::Test {
protected:
  LinuxHostTest() {
    // Every tool fails unless the test gives it an answer.
    runner.otherwise = fail("exit status 1");
    host = makeLinuxAutologonHost(LinuxHostOptions{
        .root = root.path(),
        .runner = runner,
        .uptime = [] { return std::chrono::milliseconds(42); },
    });
  }
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((root.path() / rel).parent_path());
    ASSERT_TRUE(writeFileAtomic(root.path() / rel, text));
  }
  std::string read(const std::string& rel) { return readFile(root.path() / rel).value_or("(missing)"); }

  // A process as /proc/<pid>/stat shows it, named name.
  void putProcess(int pid, const std::string& name) {
    put("proc/" + std::to_string(pid) + "/stat", std::to_string(pid) + " (" + name + ") S 1 1 1 0 -1\n");
  }

  TempDir root{"dmroot"};
  ostrel::testing::FakeRunner runner;
  std::unique_ptr<AutologonHost> host;
  const KioskInfo kiosk{"kiosk", "box"};
};

}  // namespace

TEST(KeyFile, ValuesAreReadAndSetInTheirSection) {
  const std::string text = "# LightDM\n[LightDM]\nautologin-user=wrong\n\n[Seat:*]\n#autologin-user=\n"
                           "greeter-session=slick\nautologin-user = first\nautologin-user=second\n";
  EXPECT_EQ(iniValue(text, "Seat:*", "autologin-user"), "second");
  EXPECT_EQ(iniValue(text, "LightDM", "autologin-user"), "wrong");
  EXPECT_EQ(iniValue(text, "Seat:*", "autologin-user-timeout"), std::nullopt);
  EXPECT_EQ(iniValue(text, "Nope", "autologin-user"), std::nullopt);

  EXPECT_EQ(setIniValue(text, "Seat:*", "autologin-user", "kiosk"),
            "# LightDM\n[LightDM]\nautologin-user=wrong\n\n[Seat:*]\n#autologin-user=\ngreeter-session=slick\n"
            "autologin-user=kiosk\nautologin-user=kiosk\n");
  EXPECT_EQ(setIniValue("[Seat:*]\ngreeter-session=slick\n\n[Other]\nx=1\n", "Seat:*", "autologin-user", "kiosk"),
            "[Seat:*]\ngreeter-session=slick\nautologin-user=kiosk\n\n[Other]\nx=1\n");
  EXPECT_EQ(setIniValue("[daemon]\n", "daemon", "AutomaticLogin", "kiosk"), "[daemon]\nAutomaticLogin=kiosk\n");
  EXPECT_EQ(setIniValue("x=1", "Seat:*", "autologin-user", "kiosk"), "x=1\n\n[Seat:*]\nautologin-user=kiosk\n");
  EXPECT_EQ(setIniValue("", "daemon", "AutomaticLogin", "kiosk"), "[daemon]\nAutomaticLogin=kiosk\n");
}

TEST(KeyFile, OnlyPlainLoginNamesAreActedOn) {
  for (const char* good : {"kiosk", "_kiosk", "kiosk-1", "k.s", "machine$"}) EXPECT_TRUE(validKioskUser(good)) << good;
  for (const char* bad : {"", "root", "-kiosk", "Kiosk", "kiosk user", "kiosk\nx", "1kiosk", "a$b",
                          "averyveryveryveryveryverylongname1"})
    EXPECT_FALSE(validKioskUser(bad)) << bad;
}

TEST_F(LinuxHostTest, LightDmAutologinIsReadInItsOrderAndRepairedInLightdmConf) {
  put("etc/X11/default-display-manager", "/usr/sbin/lightdm\n");
  put("usr/share/lightdm/lightdm.conf.d/01-debian.conf", "[Seat:*]\ngreeter-session=lightdm-greeter\n");
  put("etc/lightdm/lightdm.conf.d/50-site.conf", "[Seat:*]\nautologin-user=kiosk\n");
  put("etc/lightdm/lightdm.conf", "[LightDM]\nstart-default-seat=true\n\n[Seat:*]\n#autologin-user=\n");
  auto v = host->readAutologon(kiosk);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_FALSE(autologonDrifted(*v, kiosk));

  put("etc/lightdm/lightdm.conf", "[Seat:*]\nautologin-user=visitor\n");  // read last: it wins
  v = host->readAutologon(kiosk);
  ASSERT_TRUE(v);
  EXPECT_TRUE(autologonDrifted(*v, kiosk));
  EXPECT_EQ(host->driftReason(*v), "LightDM drift autologin=true user=\"visitor\"");

  put("etc/lightdm/lightdm.conf", "[LightDM]\nstart-default-seat=true\n\n[Seat:*]\n#autologin-user=\n");
  fs::remove(root.path() / "etc/lightdm/lightdm.conf.d/50-site.conf");
  v = host->readAutologon(kiosk);
  ASSERT_TRUE(v);
  EXPECT_EQ(host->driftReason(*v), "LightDM drift autologin=false user=\"\"");
  ASSERT_TRUE(host->writeAutologon(kiosk));
  EXPECT_EQ(read("etc/lightdm/lightdm.conf"), "[LightDM]\nstart-default-seat=true\n\n[Seat:*]\n#autologin-user=\n"
                                              "autologin-user=kiosk\nautologin-user-timeout=0\n");
  EXPECT_EQ(fs::status(root.path() / "etc/lightdm/lightdm.conf").permissions() & fs::perms::all,
            fs::perms(0644));
  v = host->readAutologon(kiosk);
  ASSERT_TRUE(v);
  EXPECT_FALSE(autologonDrifted(*v, kiosk));
}

TEST_F(LinuxHostTest, GdmAutomaticLoginIsReadAndWritten) {
  put("etc/X11/default-display-manager", "/usr/sbin/gdm3\n");
  auto v = host->readAutologon(kiosk);  // no daemon.conf yet
  ASSERT_TRUE(v);
  EXPECT_TRUE(autologonDrifted(*v, kiosk));
  EXPECT_EQ(host->driftReason(*v), "GDM drift autologin=false user=\"\"");
  ASSERT_TRUE(host->writeAutologon(kiosk));
  EXPECT_EQ(read("etc/gdm3/daemon.conf"), "[daemon]\nAutomaticLoginEnable=true\nAutomaticLogin=kiosk\n");

  put("etc/gdm3/daemon.conf", "[daemon]\nAutomaticLoginEnable = True\nAutomaticLogin = KIOSK\n[security]\n");
  v = host->readAutologon(kiosk);
  ASSERT_TRUE(v);
  EXPECT_FALSE(autologonDrifted(*v, kiosk));
  put("etc/gdm3/daemon.conf", "[daemon]\nAutomaticLoginEnable=false\nAutomaticLogin=kiosk\n");
  EXPECT_TRUE(autologonDrifted(*host->readAutologon(kiosk), kiosk));
}

TEST_F(LinuxHostTest, OtherDisplayManagersAndUnsafeNamesAreReportedNotTouched) {
  struct Case {
    std::string dmFile;  // "" = no file
    std::string error;
  } cases[] = {
      {"/usr/bin/sddm\n", "display manager \"sddm\" is neither LightDM nor GDM; automatic login is not managed"},
      {"", "no display manager found (LightDM or GDM); automatic login is not managed"},
  };
  for (const auto& c : cases) {
    fs::remove(root.path() / "etc/X11/default-display-manager");
    if (!c.dmFile.empty()) put("etc/X11/default-display-manager", c.dmFile);
    auto v = host->readAutologon(kiosk);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.error);
  }
  // Without the file, the display manager's own folder is enough.
  fs::create_directories(root.path() / "etc/gdm3");
  EXPECT_TRUE(host->readAutologon(kiosk));

  auto v = host->readAutologon({"root", "box"});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "kiosk user \"root\" is not a login name the guardian acts on");
  EXPECT_FALSE(fs::exists(root.path() / "etc/gdm3/daemon.conf"));
}

TEST_F(LinuxHostTest, SessionServicingAndThePlayerUnit) {
  EXPECT_FALSE(host->kioskSessionActive("kiosk"));
  EXPECT_EQ(runner.calls.back(), (Args{"/usr/bin/loginctl", "show-user", "--property=State", "--value", "--", "kiosk"}));
  // The state is read from standard output alone.
  EXPECT_FALSE(runner.options.back().withStderr);
  runner.otherwise = std::string("online\n");  // logged in, but not in front
  EXPECT_FALSE(host->kioskSessionActive("kiosk"));
  runner.otherwise = std::string("active\n");
  EXPECT_TRUE(host->kioskSessionActive("kiosk"));

  putProcess(1, "systemd");
  putProcess(77, "chromium");
  put("proc/self/stat", "1 (ostrel-player) S 0 1 1 0 -1\n");
  EXPECT_FALSE(host->servicingInProgress());
  // Any account may name a process "dpkg": only one running as root counts.
  putProcess(913, "dpkg");
  put("proc/913/status", "Name:\tdpkg\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t1000\t1000\t1000\t1000\n");
  putProcess(914, "apt");
  put("proc/914/status", "Name:\tapt\nUid:\t1000\t0\t0\t0\n");  // a set-uid program run by a user
  putProcess(915, "apt-get");  // no status: gone meanwhile
  EXPECT_FALSE(host->servicingInProgress());
  putProcess(912, "unattended-upgr");
  put("proc/912/status", "Name:\tunattended-upgr\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n");
  EXPECT_TRUE(host->servicingInProgress());
  EXPECT_EQ(host->systemUptime(), std::chrono::milliseconds(42));

  EXPECT_FALSE(host->playerTaskExists());
  put("usr/lib/systemd/user/ostrel-player.service", "[Unit]\n");
  fs::create_directories(root.path() / "etc/systemd/user/default.target.wants");
  fs::create_symlink(root.path() / "usr/lib/systemd/user/ostrel-player.service",
                     root.path() / "etc/systemd/user/default.target.wants/ostrel-player.service");
  EXPECT_TRUE(host->playerTaskExists());

  runner.otherwise = std::string();
  EXPECT_TRUE(host->reRegisterPlayerTask("box\\kiosk"));
  EXPECT_EQ(runner.calls.back(), (Args{"/usr/bin/systemctl", "--global", "enable", "ostrel-player.service"}));
  host->reboot();
  EXPECT_EQ(runner.calls.back(), (Args{"/usr/bin/systemd-run", "--on-active=15",
                                "--description=Ostrel Player: restoring kiosk auto-login", "/usr/bin/systemctl",
                                "reboot"}));
}
