#pragma once
// The player's relaunch of itself: a detached copy with the same arguments
// takes over, and this process ends. Used by the restart command and after
// an installed update.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace ostrel::platform {

// Remembers the command line the process was started with; called first
// thing in main.
void setCommandLine(int argc, char** argv);
#ifdef _WIN32
// The process's arguments after the program name, from its wide command line,
// in UTF-8.
std::vector<std::string> wideArguments();
#endif
// The arguments after the program name, as remembered.
std::vector<std::string> commandLineArguments();

// Starts exe with args, detached from this process (its own session or
// process group, no console window), the current environment with
// "ZARNITH_RESPAWN=1" set, standard input from nowhere and the console this
// process started with as its output. Answers the new process id.
Result<long> spawnDetached(const std::string& exe, const std::vector<std::string>& args);

struct RespawnSteps {
  std::function<std::string()> exePath;  // "" when it cannot be found
  std::function<Result<long>()> start;
  std::function<void()> exit;  // ends the process with status 0
  std::function<void(std::chrono::milliseconds)> sleep;
};
// The relaunch rule: up to 3 start attempts, 2 s after the first failure and
// 10 s after the second; the first success exits. Answers only on failure,
// with relaunchPending() then true.
void respawnWith(const RespawnSteps& steps);
// Starts a detached copy of the player and ends this process with status 0
// after beforeExit (which flushes what must not be lost); returns only if
// every attempt failed.
void respawnDetached(std::function<void()> beforeExit = {});
// A relaunch failed after its retries; the update loop tries it again.
bool relaunchPending();
void clearRelaunchPending();

}  // namespace ostrel::platform
