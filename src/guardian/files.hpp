#pragma once
// The guardian's folders and files in the data folder: the staging folder
// the player fills, the locked work folder with the guardian's state and
// log, the health marker the player reads, and the kiosk description the
// installation leaves.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace ostrel::guardian {

struct GuardianPaths {
  std::filesystem::path data;  // the data folder itself

  std::filesystem::path ostrelDataDir() const { return data; }
  std::filesystem::path ostrelStagingDir() const { return data / "staging"; }
  std::filesystem::path guardianWorkDir() const { return data / "guardian-work"; }
  std::filesystem::path guardianStatePath() const { return guardianWorkDir() / "guardian-state.json"; }
  std::filesystem::path guardianLogPath() const { return guardianWorkDir() / "guardian.log"; }
  std::filesystem::path storedPasswordPath() const { return guardianWorkDir() / "kiosk-cred.dpapi"; }
  std::filesystem::path incomingPath() const;  // "incoming.exe" ("incoming" off Windows)
  std::filesystem::path guardianHealthPath() const { return data / "guardian-health.json"; }
  std::filesystem::path kioskInfoPath() const { return data / "guardian-kiosk.json"; }
  std::filesystem::path kioskShellInfoPath() const { return data / "kiosk-shell.json"; }
};

// The machine's data folder, as the player uses it.
GuardianPaths systemGuardianPaths();

// What the guardian remembers between passes. Empty, zero and false values
// are left out of the file.
struct GuardianState {
  std::string lastAppliedVersion;
  std::string lastAutologonReboot;  // RFC 3339, UTC
  int64_t noSessionStreak = 0;
  std::string lastNoSessionAt;  // RFC 3339, UTC
  int64_t autologonRebootCount = 0;
  bool autologonStuck = false;
  bool operator==(const GuardianState&) const = default;
};
// Indented by two spaces, keys in the order above, no trailing newline.
std::string encodeGuardianState(const GuardianState& s);
// All empty when the text does not decode; fields of the wrong type stay empty.
GuardianState decodeGuardianState(std::string_view text);
GuardianState readGuardianState(const GuardianPaths& p);
void writeGuardianState(const GuardianPaths& p, const GuardianState& s);  // failures ignored

// The guardian's log: "YYYY-MM-DD hh:mm:ss message" in local time, CR LF,
// appended; a line that cannot be written is lost.
class GuardianLog {
public:
  GuardianLog(std::filesystem::path file, const Clock& clock) : file_(std::move(file)), clock_(clock) {}
  void operator()(const std::string& message) const;
  static std::string line(TimePoint t, std::string_view message);

private:
  std::filesystem::path file_;
  const Clock& clock_;
};

// The marker that tells the player about trouble; readable by every user.
// Written with updatedAt in UTC; an unwritable marker is logged.
void writeGuardianHealth(const GuardianPaths& p, bool autologonStuck, bool needsReprovision, TimePoint now,
                         const GuardianLog& log);
void clearGuardianHealth(const GuardianPaths& p);
std::string encodeGuardianHealth(bool autologonStuck, bool needsReprovision, TimePoint now);

// The kiosk account from guardian-kiosk.json; none when the file is missing,
// does not decode or names no user. Only a regular file of root's (SYSTEM's
// or the Administrators' on Windows) that nobody else may write counts, read
// without following a link or waiting on a pipe, within a size limit; and
// only names that pass the account and domain rules. An empty domain is the
// computer's name. Why a file that is there was ignored goes to log.
struct KioskInfo {
  std::string user;
  std::string domain;
};
std::optional<KioskInfo> kioskInfo(const GuardianPaths& p, std::string_view computerName,
                                   const std::function<void(const std::string&)>& log = {});
// The computer's name as the kiosk domain: the COMPUTERNAME variable, the
// host name only when that is empty.
std::string kioskComputerName(std::string_view computerNameVariable, std::string_view hostName);

// The installed player the guardian replaces and restarts: the running
// executable with links resolved, else ostrel-player.exe under Program Files
// (Windows) or /usr/lib/ostrel-player/ostrel-player.
std::filesystem::path guardianInstallTarget(const std::string& runningExe);
std::filesystem::path programFilesInstallDir(std::string_view programFiles);

}  // namespace ostrel::guardian
