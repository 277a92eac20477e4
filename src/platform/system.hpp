#pragma once
// What the system's logic needs to know about the machine it runs on.
#include <atomic>
#include <chrono>
#include <string>

#include "base/service.hpp"

namespace ostrel::platform {

// The running executable's full path as it was started, or "" when it
// cannot be found. It stays the same after an update renames the file.
std::string executablePath();
// The computer's host name, or "" when it cannot be read.
std::string hostName();
// A stable machine identifier read from the system, or "" when there is none.
std::string machineId();
// The value of an environment variable, "" when unset.
std::string getEnv(const char* name);
// The machine-wide folder that holds the player's data.
std::string dataFolder();
// Searches the usual places for a Chromium-family browser.
std::string findBrowser();

// Sets up the memory allocator for a process that runs for months: memory
// given back after a burst (a large reply, many threads at once) returns to
// the system instead of staying reserved. Called once, before any thread.
void tuneAllocator();

// Keeps the machine and the display awake for the life of the process.
// Called on the thread that runs the player, which Windows ties the request
// to; what waits on other programs (xset, on X11) is handed to beside, so
// that the start does not wait for it.
void keepAwake(SerialWorker& beside);
// Whether the guardian's scheduled run is installed: the "OstrelGuardian"
// task on Windows, the "ostrel-guardian.timer" system unit elsewhere.
bool guardianTaskExists();
// Set by the update loop when the guardian's scheduled run is missing on a
// machine whose install folder the player cannot write; read by health.
std::atomic<bool>& guardianTaskMissingFlag();

// Time since the system started (0 when it cannot be read).
std::chrono::milliseconds systemUptime();

// Keeps exactly one automatic start of the player for the signed-in user.
void ensureAutoStart();

}  // namespace ostrel::platform
