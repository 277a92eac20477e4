#pragma once
// The guardian pass: the player's own executable started with --guardian
// by the system's scheduler, with the rights the player lacks. One short
// pass, then the process ends: the work folder locked, and a staged build
// installed when the lock is verified.
#include <filesystem>
#include <functional>
#include <string>

#include "base/clock.hpp"
#include "guardian/autologon.hpp"
#include "guardian/files.hpp"
#include "guardian/lockdown.hpp"

namespace ostrel::guardian {

struct GuardianPass {
  GuardianPaths paths = systemGuardianPaths();
  std::string version;          // of the running (installed) build
  std::string pinnedKey;        // the build's update key
  std::filesystem::path target;  // the installed player
  const Clock* clock = &systemClock();
  // Restarts the player on a newly installed build.
  std::function<void(const std::filesystem::path&, const LogFn&)> bounce = bouncePlayerTask;
  // The lockdown of the work folder; the real one when empty.
  std::function<bool(const std::filesystem::path&, const LogFn&)> lockWorkDir = ensureWorkDirLocked;
  // The machine's automatic logon and player task; the real ones when empty.
  std::function<std::unique_ptr<AutologonHost>(const GuardianPaths&, const std::filesystem::path&)> autologonHost =
      systemAutologonHost;
  std::string computerName;  // the kiosk domain when guardian-kiosk.json names none
};

// The real machine: this build's version and key, its executable.
GuardianPass systemGuardianPass();

// Runs one pass; every step goes to the guardian log. Exits with 0.
int guardianMain(const GuardianPass& pass);

}  // namespace ostrel::guardian
