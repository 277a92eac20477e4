#include "guardian/files.hpp"

#include <cstdio>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "guardian/lockdown.hpp"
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
  auto text = readFile(p.guardianStatePath());
  return text ? decodeGuardianState(*text) : GuardianState{};
}

void writeGuardianState(const GuardianPaths& p, const GuardianState& s) {
  // Atomic, so that a pass cut short never leaves half a state behind; the
  // folder's lock protects it.
  (void)writeFileAtomic(p.guardianStatePath(), encodeGuardianState(s), 0600);
}

std::string GuardianLog::line(TimePoint t, std::string_view message) {
  std::string out = formatLocalTime(t, "%Y-%m-%d %H:%M:%S");
  out += ' ';
  out += message;
  out += "\r\n";
  return out;
}

void GuardianLog::operator()(const std::string& message) const {
  const std::string text = line(clock_.now(), message);
  std::FILE* f = openFile(file_, "ab");
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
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
  if (auto r = writeFileAtomic(p.guardianHealthPath(), encodeGuardianHealth(autologonStuck, needsReprovision, now),
                               0644);
      !r) {
    log("could not write guardian health marker (" + r.error().message() + ")");
    return;
  }
  shareHealthMarker(p.guardianHealthPath());
}

void clearGuardianHealth(const GuardianPaths& p) {
  std::error_code ec;
  fs::remove(p.guardianHealthPath(), ec);
}

std::optional<KioskInfo> kioskInfo(const GuardianPaths& p, std::string_view computerName) {
  auto text = readFile(p.kioskInfoPath());
  if (!text) return std::nullopt;
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  KioskInfo k;
  if (auto it = j.find("kioskUser"); it != j.end() && it->is_string()) k.user = it->get<std::string>();
  if (auto it = j.find("domain"); it != j.end() && it->is_string()) k.domain = it->get<std::string>();
  if (k.user.empty()) return std::nullopt;
  if (k.domain.empty()) k.domain = std::string(computerName);
  return k;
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
