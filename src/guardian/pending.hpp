#pragma once
// Installing a build the unprivileged player staged: everything in the
// staging folder is untrusted, so the marker and the file are checked, the
// file is read once, those bytes are verified and written into a file of
// the guardian's own, and only that file is installed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "guardian/files.hpp"
#include "guardian/handles.hpp"
#include "guardian/lockdown.hpp"

namespace ostrel::guardian {

inline constexpr uint64_t kStagedFileCap = 536870912;  // 512 MiB
// The marker is a few hundred bytes; anything far larger is not one.
inline constexpr uint64_t kPendingMarkerCap = 65536;

// The bare name of the staged file when the marker's path lies directly in
// stagingDir: the folder compared exactly (ignoring letter case only on
// Windows, whose names do), never a subfolder or a look-alike.
std::optional<std::string> stagedName(const std::filesystem::path& stagingDir, const std::string& staged);
// Directly inside the staging folder, a regular file itself: no link, no
// reparse point, no hard link to a file elsewhere.
bool stagedFileSafe(const DirHandle& staging, const std::string& staged);
// The file's bytes, read once through one open handle: "staged path is not a
// regular file", "staged file too large (%d bytes)", "staged file exceeds
// size cap".
Result<std::string> readStagedFile(const std::filesystem::path& path, uint64_t cap = kStagedFileCap);
// Created exclusively (never through an existing name or link), mode 0600,
// flushed to disk.
Result<void> writeGuardianOwnedFile(const std::filesystem::path& path, std::string_view bytes);
// The marker, and the staged file when it lies directly in the staging
// folder; both through the folder's handle.
void discardPending(const DirHandle& staging, const std::string& stagedFile);

struct PendingInstall {
  GuardianPaths paths;
  std::filesystem::path target;     // the installed player
  std::string runningVersion;       // the installed build's version
  std::string pinnedKey;            // empty: refuse everything
  LogFn log;
  std::function<void()> bounce;     // restarts the player on the new build
  // Waits between attempts to put the previous build back.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Moves a file to a new name; the file system's rename when empty.
  std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)> rename;
  // Gives the target its second name ".old" while it stays in place (base
  // linkAside when empty); false sends the install the moving way.
  std::function<bool(const std::filesystem::path&, const std::filesystem::path&)> linkAside;
};

// The whole install; every outcome is logged.
void applyPendingUpdate(const PendingInstall& in);

}  // namespace ostrel::guardian
