// The Linux host of the autologon heal. The display manager's automatic login
// takes the place of the Winlogon values, logind tells whether the kiosk user
// has the seat, dpkg and apt take the place of Windows servicing, and the
// player's task is its systemd user unit, enabled for every user.
#include <algorithm>
#include <fmt/format.h>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"
#include "guardian/display_manager.hpp"
#include "platform/processes.hpp"
#include "platform/system.hpp"

namespace ostrel::guardian {

namespace fs = std::filesystem;

namespace {

enum class DisplayManager { LightDM, GDM };

// Sorted *.conf files of a drop-in folder.
std::vector<fs::path> dropIns(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".conf") out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

bool truthy(std::string_view v) { return equalsFold(v, "true") || v == "1"; }

class LinuxAutologonHost final : public AutologonHost {
public:
  explicit LinuxAutologonHost(LinuxHostOptions o) : o_(std::move(o)) {}

  Result<AutologonValues> readAutologon(const KioskInfo& kiosk) override {
    if (!validKioskUser(kiosk.user))
      return fail("kiosk user " + quote(kiosk.user) + " is not a login name the guardian acts on");
    auto dm = displayManager();
    if (!dm) return fail(dm.error());
    dm_ = *dm;
    AutologonValues v;
    v.domainName = kiosk.domain;  // no domains here: never a drift
    if (*dm == DisplayManager::LightDM) {
      // LightDM reads the packaged drop-ins, then the local ones, then
      // lightdm.conf; the last value wins.
      std::vector<fs::path> files = dropIns(o_.root / "usr/share/lightdm/lightdm.conf.d");
      for (auto& f : dropIns(o_.root / "etc/lightdm/lightdm.conf.d")) files.push_back(f);
      files.push_back(lightdmConf());
      for (const auto& f : files) {
        auto text = readFile(f);
        if (!text) continue;
        for (const char* section : {"SeatDefaults", "Seat:*"})
          if (auto u = iniValue(*text, section, "autologin-user")) v.userName = *u;
      }
      v.autoAdminLogon = v.userName.empty() ? "" : "1";
    } else {
      auto text = readFile(gdmConf());
      if (text) {
        v.autoAdminLogon = truthy(iniValue(*text, "daemon", "AutomaticLoginEnable").value_or("")) ? "1" : "";
        v.userName = iniValue(*text, "daemon", "AutomaticLogin").value_or("");
      }
    }
    return v;
  }

  std::string driftReason(const AutologonValues& v) const override {
    return fmt::format("{} drift autologin={} user={}", dm_ == DisplayManager::LightDM ? "LightDM" : "GDM",
                       v.autoAdminLogon == "1" ? "true" : "false", quote(v.userName));
  }

  Result<void> writeAutologon(const KioskInfo& kiosk) override {
    const fs::path file = dm_ == DisplayManager::LightDM ? lightdmConf() : gdmConf();
    std::string text = readFile(file).value_or("");
    if (dm_ == DisplayManager::LightDM) {
      text = setIniValue(text, "Seat:*", "autologin-user", kiosk.user);
      text = setIniValue(text, "Seat:*", "autologin-user-timeout", "0");
    } else {
      text = setIniValue(text, "daemon", "AutomaticLoginEnable", "true");
      text = setIniValue(text, "daemon", "AutomaticLogin", kiosk.user);
    }
    if (!makeDirs(file.parent_path())) return fail("cannot create " + file.parent_path().string());
    if (auto r = writeFileAtomic(file, text, 0644); !r) return fail(r.error());
    return {};
  }

  bool kioskSessionActive(const std::string& user) override {
    // "active": the user holds the seat's foreground session.
    auto out = o_.runner.runWith({"/usr/bin/loginctl", "show-user", "--property=State", "--value", "--", user},
                                 {.withStderr = false});
    return out && trimSpace(*out) == "active";
  }

  bool servicingInProgress() override {
    for (const auto& p : platform::listProcesses(o_.root / "proc", {.owner = true})) {
      // The kernel keeps 15 characters of a process name.
      const std::string& name = p.comm;
      if (!(name == "dpkg" || name == "apt" || name == "apt-get" || name == "aptitude" || name == "unattended-upgr"))
        continue;
      // Any account can name a process "dpkg"; only root's count, by the
      // process's own credentials.
      if (p.uid == 0 && p.euid == 0) return true;
    }
    return false;
  }

  std::string servicingName() const override { return "package servicing is in progress (dpkg/apt)"; }

  std::chrono::milliseconds systemUptime() override { return o_.uptime(); }

  void reboot() override {
    (void)o_.runner.run({"/usr/bin/systemd-run", "--on-active=15",
                         "--description=Ostrel Player: restoring kiosk auto-login", "/usr/bin/systemctl", "reboot"});
  }

  bool playerTaskExists() override {
    std::error_code ec;
    return fs::exists(o_.root / "etc/systemd/user/default.target.wants/ostrel-player.service", ec);
  }

  Result<void> reRegisterPlayerTask(const std::string&) override {
    // Enabled for every user: the unit starts in whichever account logs on,
    // which on a kiosk box is the kiosk account.
    auto r = o_.runner.run({"/usr/bin/systemctl", "--global", "enable", "ostrel-player.service"});
    if (!r) return fail(r.error());
    return {};
  }

private:
  fs::path lightdmConf() const { return o_.root / "etc/lightdm/lightdm.conf"; }
  fs::path gdmConf() const { return o_.root / "etc/gdm3/daemon.conf"; }

  Result<DisplayManager> displayManager() const {
    std::string name;
    if (auto text = readFile(o_.root / "etc/X11/default-display-manager")) {
      name = fs::path(trimSpace(*text)).filename().string();
    } else {
      std::error_code ec;
      if (fs::is_directory(o_.root / "etc/lightdm", ec)) name = "lightdm";
      else if (fs::is_directory(o_.root / "etc/gdm3", ec)) name = "gdm3";
    }
    if (name == "lightdm") return DisplayManager::LightDM;
    if (name == "gdm3" || name == "gdm") return DisplayManager::GDM;
    if (name.empty()) return fail("no display manager found (LightDM or GDM); automatic login is not managed");
    return fail("display manager " + quote(name) + " is neither LightDM nor GDM; automatic login is not managed");
  }

  LinuxHostOptions o_;
  DisplayManager dm_ = DisplayManager::LightDM;
};

}  // namespace

std::unique_ptr<AutologonHost> makeLinuxAutologonHost(LinuxHostOptions o) {
  return std::make_unique<LinuxAutologonHost>(std::move(o));
}

std::unique_ptr<AutologonHost> systemAutologonHost(const GuardianPaths&, const fs::path&) {
  return makeLinuxAutologonHost(LinuxHostOptions{
      .root = "/", .runner = guardianRunner(), .uptime = [] { return platform::systemUptime(); }});
}

}  // namespace ostrel::guardian
