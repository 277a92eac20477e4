#pragma once
// The player's self-update: a loop that asks the service for a newer signed
// build every ten minutes, the dashboard's "update now" command, the watch
// over the guardian task that installs builds this account cannot, and the
// relaunch onto an installed build.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/client.hpp"
#include "base/build_info.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/json.hpp"
#include "base/service.hpp"
#include "config/config_store.hpp"
#include "update/executable_format.hpp"
#include "update/install.hpp"

namespace ostrel {

// The development switch: with this environment variable at "1" a player
// built without an update key accepts unsigned builds. A player with a key
// always checks.
inline constexpr const char* kUnsignedUpdatesSwitch = "OSTREL_DEV_UNSIGNED_UPDATES";
bool unsignedUpdatesSwitch();
// The line printed at start about the update key: "" when one is built in.
std::string updateKeyStartLine(bool keyPinned, bool unsignedAllowed);

struct UpdaterDeps {
  const ApiClient& client;
  ConfigStore& config;
  // The device token when it is set and not expired.
  std::function<std::optional<std::string>()> usableToken;
};

struct UpdaterOptions {
  std::string version = std::string(buildVersion());
  // The platform asked for in the manifest query.
  std::string platform = updatePlatform();
  // The platform a downloaded build must be a program for: this build's.
  std::string buildPlatform = updatePlatform();
  // Overrides the build's pinned key (tests only).
  std::optional<std::string> keyHex;
  // A development build without a key accepts unsigned builds.
  bool unsignedAllowed = false;
  // The running executable as started ("" when it cannot be found).
  std::function<std::string()> executablePath;
  // Where builds wait for the guardian when the install folder is not ours.
  std::filesystem::path stagingDir;
  std::function<bool()> guardianTaskExists;
  // Starts the relaunched player and ends this process; returns only when
  // every attempt failed (relaunchPending() then answers true).
  std::function<void()> relaunch;
  std::function<bool()> relaunchPending;
  DownloadOptions download = defaultDownloadOptions();
  // Overrides the loop's first delay and period (tests only); zero: the rule.
  Duration checkEvery{};
};

// The real machine: its executable, data folder, guardian task and relaunch.
UpdaterOptions systemUpdaterOptions();

// The outcome of the dashboard's update command.
struct UpdateCommandOutcome {
  Json result = Json::object();
  std::string error;      // "" for COMPLETED
  bool relaunch = false;  // an installed build: relaunch after the report
};

// Sends one progress report ("ACKED" with its result); its outcome is ignored.
using ProgressReport = std::function<void(const Json& result)>;

class Updater {
public:
  Updater(UpdaterDeps deps, UpdaterOptions options);

  // True when a build was swapped in place and the caller must relaunch.
  bool checkAndApplyUpdate(const std::string& token, const std::string& target);
  // The "UPDATE_PLAYER" command: progress reports, then the final outcome.
  UpdateCommandOutcome runUpdateCommand(const std::string& token, const ProgressReport& progress);

  // The background check, as a service.
  std::unique_ptr<Service> service();
  // One tick of the loop (after its timer fired).
  void tick();
  // The first delay and the period of the loop for this device.
  Duration firstDelay() const;
  Duration period() const;

  bool guardianTaskMissing() const;
  void checkGuardianWatchdog();

  // Removes the executable's ".old" file left by the last swap.
  void cleanupOldBinary() const;

  // The version of the last build that failed to install: the one inside
  // its bytes once their signature held, else the offer's.
  const std::string& failedUpdateVersion() const { return failedUpdateVersion_; }

private:
  void run(const Context& ctx);
  // Clears the staged version once the running build has reached it.
  void forgetReachedStagedVersion();

  UpdaterDeps d_;
  UpdaterOptions o_;
  std::mutex updateMu_;             // one check at a time, download included
  std::string failedUpdateVersion_;  // under updateMu_
  std::string failedUpdateSha_;      // under updateMu_; only of bytes whose signature held
  std::string failedOfferedVersion_;  // under updateMu_: the name it was offered under
};

}  // namespace ostrel
