#pragma once
// The guardian's work folder: made, locked to the privileged accounts, and
// judged by reading its protection back, never by the tools' exit codes.
#include <filesystem>
#include <functional>
#include <string>

namespace ostrel::guardian {

using LogFn = std::function<void(const std::string&)>;

// Creates dir and locks it. Windows: owner Administrators, full control for
// SYSTEM and Administrators only (icacls), then the descriptor read back.
// Elsewhere: owner root, mode 0700, no access-list entries, read back with
// lstat. True only when the read-back shows the lock; otherwise the reason
// is logged (nothing is logged when the folder cannot be made).
bool ensureWorkDirLocked(const std::filesystem::path& dir, const LogFn& log);

// Lets every user read the health marker (Windows: the Users and
// Authenticated Users groups; elsewhere mode 0644 is enough).
void shareHealthMarker(const std::filesystem::path& file);

// Restarts the player on the executable just installed at target: its task
// ended, stray player processes other than guardians stopped, the task
// started again. The outcome is logged.
void bouncePlayerTask(const std::filesystem::path& target, const LogFn& log);

}  // namespace ostrel::guardian
