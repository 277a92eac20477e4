#include "guardian/files.hpp"

#include <cstdio>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/timefmt.hpp"
#include "guardian/display_manager.hpp"
#include "guardian/handles.hpp"
#include "guardian/lockdown.hpp"
#include "guardian/texts_windows.hpp"
#include "platform/system.hpp"

namespace ostrel::guardian {

namespace fs = std::filesystem;

fs::path GuardianPaths::incomingPath() const {
#ifdef _WIN32
  return guardianWorkDir() / "incoming.exe";
#else
  return guardianWorkDir() / "incoming";
#endif
}

GuardianPaths systemGuardianPaths() { return GuardianPaths{platform::dataFolder()}; }

namespace {

// Far beyond any real content; a larger file is not one of these.
constexpr uint64_t kStateFileCap = 65536;
constexpr uint64_t kKioskInfoCap = 65536;

// The account rules of the system the guardian runs on.
bool validKioskAccount(std::string_view user) {
#ifdef _WIN32
  return validWindowsAccountName(user);
#else
  return validKioskUser(user);
#endif
}

bool validKioskDomain(std::string_view domain) { return validWindowsDomainName(domain); }

}  // namespace

std::string encodeGuardianState(const GuardianState& s) {
  OrderedJson j = OrderedJson::object();
  if (!s.lastAppliedVersion.empty()) j["lastAppliedVersion"] = s.lastAppliedVersion;
  if (!s.lastAutologonReboot.empty()) j["lastAutologonReboot"] = s.lastAutologonReboot;
  if (s.noSessionStreak != 0) j["noSessionStreak"] = s.noSessionStreak;
  if (!s.lastNoSessionAt.empty()) j["lastNoSessionAt"] = s.lastNoSessionAt;
  if (s.autologonRebootCount != 0) j["autologonRebootCount"] = s.autologonRebootCount;
  if (s.autologonStuck) j["autologonStuck"] = true;
  return j.dump(2);
}

GuardianState decodeGuardianState(std::string_view text) {
  GuardianState s;
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return s;
  auto str = [&](const char* k, std::string& out) {
    if (auto it = j.find(k); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  auto num = [&](const char* k, int64_t& out) {
    if (auto it = j.find(k); it != j.end() && it->is_number_integer()) out = it->get<int64_t>();
  };
  str("lastAppliedVersion", s.lastAppliedVersion);
  str("lastAutologonReboot", s.lastAutologonReboot);
  num("noSessionStreak", s.noSessionStreak);
  str("lastNoSessionAt", s.lastNoSessionAt);
  num("autologonRebootCount", s.autologonRebootCount);
  if (auto it = j.find("autologonStuck"); it != j.end() && it->is_boolean()) s.autologonStuck = it->get<bool>();
  return s;
}

GuardianState readGuardianState(const GuardianPaths& p) {
  auto dir = DirHandle::open(p.guardianWorkDir());
  if (!dir) return {};
  auto text = dir->readRegular(p.guardianStatePath().filename().string(), kStateFileCap);
  return text ? decodeGuardianState(*text) : GuardianState{};
}

void writeGuardianState(const GuardianPaths& p, const GuardianState& s) {
  // A fresh file renamed into place, so that a pass cut short never leaves
  // half a state behind, and nothing planted under a temporary name is
  // ever written through.
  auto dir = DirHandle::open(p.guardianWorkDir());
  if (!dir) return;
  (void)dir->replaceFile(p.guardianStatePath().filename().string(), encodeGuardianState(s), 0600);
}

std::string GuardianLog::line(TimePoint t, std::string_view message) {
  std::string out = formatLocalTime(t, "%Y-%m-%d %H:%M:%S");
  out += ' ';
  out += message;
  out += "\r\n";
  return out;
}

void GuardianLog::operator()(const std::string& message) const {
  // Appended through the folder's handle, and only to a regular file of
  // the guardian's own: a link or a second name in its place loses the line.
  auto dir = DirHandle::open(file_.parent_path());
  if (!dir) return;
  (void)dir->appendFile(file_.filename().string(), line(clock_.now(), message));
}

std::string encodeGuardianHealth(bool autologonStuck, bool needsReprovision, TimePoint now) {
  OrderedJson j = OrderedJson::object();
  if (autologonStuck) j["autologonStuck"] = true;
  if (needsReprovision) j["needsReprovision"] = true;
  j["updatedAt"] = formatRfc3339Utc(std::chrono::floor<std::chrono::seconds>(now));
  return j.dump(2);
}

void writeGuardianHealth(const GuardianPaths& p, bool autologonStuck, bool needsReprovision, TimePoint now,
                         const GuardianLog& log) {
  // The data folder is one the player's group writes: the marker is made
  // under a fresh random name, given its mode on the open file, and renamed
  // into place, so that no name planted there is ever written through.
  auto dir = DirHandle::open(p.guardianHealthPath().parent_path());
  Result<void> r = dir ? dir->replaceFile(p.guardianHealthPath().filename().string(),
                                          encodeGuardianHealth(autologonStuck, needsReprovision, now), 0644)
                       : Result<void>(fail(dir.error()));
  if (!r) {
    log("could not write guardian health marker (" + r.error().message() + ")");
    return;
  }
  shareHealthMarker(p.guardianHealthPath());
}

void clearGuardianHealth(const GuardianPaths& p) {
  if (auto dir = DirHandle::open(p.guardianHealthPath().parent_path()))
    dir->removeFile(p.guardianHealthPath().filename().string());
}

std::optional<KioskInfo> kioskInfo(const GuardianPaths& p, std::string_view computerName, const LogFn& log) {
  // The data folder is writable by the player's group: only a file that
  // the installation (root) wrote and nobody else can change says who the
  // kiosk is. A link, a pipe, a member's file or a huge one counts as none.
  auto dir = DirHandle::open(p.kioskInfoPath().parent_path());
  if (!dir) return std::nullopt;
  auto text = dir->readRegular(p.kioskInfoPath().filename().string(), kKioskInfoCap, Trust::Privileged);
  if (!text) {
    if (log && !notFound(text.error()))
      log("guardian-kiosk.json ignored (" + text.error().message() + "); not treated as a kiosk box");
    return std::nullopt;
  }
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  KioskInfo k;
  if (auto it = j.find("kioskUser"); it != j.end() && it->is_string()) k.user = it->get<std::string>();
  if (auto it = j.find("domain"); it != j.end() && it->is_string()) k.domain = it->get<std::string>();
  if (k.user.empty()) return std::nullopt;
  // Checked before any use: these names reach the registry, PowerShell,
  // schtasks and systemctl.
  if (!validKioskAccount(k.user)) {
    if (log) log("guardian-kiosk.json ignored (kiosk user " + quote(k.user) + " is not a valid account name)");
    return std::nullopt;
  }
  if (!k.domain.empty() && !validKioskDomain(k.domain)) {
    if (log) log("guardian-kiosk.json ignored (domain " + quote(k.domain) + " is not a valid domain name)");
    return std::nullopt;
  }
  if (k.domain.empty()) k.domain = std::string(computerName);
  return k;
}

std::string kioskComputerName(std::string_view computerNameVariable, std::string_view hostName) {
  // The NetBIOS name, which is what Windows keeps as DefaultDomainName for
  // a local account; the DNS host name differs from it beyond 15 letters.
  return std::string(computerNameVariable.empty() ? hostName : computerNameVariable);
}

fs::path programFilesInstallDir(std::string_view programFiles) {
#ifdef _WIN32
  fs::path root = programFiles.empty() ? fs::path("C:\\Program Files") : fs::path(programFiles);
  return root / "OstrelPlayer";
#else
  (void)programFiles;
  return "/usr/lib/ostrel-player";
#endif
}

fs::path guardianInstallTarget(const std::string& runningExe) {
  if (runningExe.empty()) {
#ifdef _WIN32
    return programFilesInstallDir(platform::getEnv("ProgramFiles")) / "ostrel-player.exe";
#else
    return programFilesInstallDir("") / "ostrel-player";
#endif
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(runningExe, ec);
  return ec ? fs::path(runningExe) : resolved;
}

}  // namespace ostrel::guardian
