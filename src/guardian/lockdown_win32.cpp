// Windows side of the work-folder lockdown, the health marker's sharing and
// the restart of the player's task. The tool command lines come from
// texts_windows; this file only runs them.
#include <windows.h>

#include <chrono>
#include <system_error>

#include "base/proc.hpp"
#include "base/text.hpp"
#include "guardian/lockdown.hpp"
#include "guardian/texts_windows.hpp"
#include "platform/system.hpp"

namespace ostrel::guardian {

namespace fs = std::filesystem;

namespace {

// A PowerShell that never answers must not hold the pass forever; a run cut
// off counts as a failed read-back, which refuses the lockdown.
constexpr std::chrono::milliseconds kSddlReadLimit{std::chrono::minutes(2)};

std::string systemRoot() { return platform::getEnv("SystemRoot"); }

// The descriptor of path as SDDL text. Only standard output is read: the
// answer is that one line, and a warning on the error stream must not be
// judged as part of it.
Result<std::string> getSDDL(const std::string& path) {
  auto out = runCmdOutput(getSddlArgs(systemRoot(), path), kSddlReadLimit, /*withStderr=*/false);
  if (!out) return fail(out.error());
  return trimSpace(*out);
}

bool aclIsPrivilegedOnly(const std::string& path) {
  auto sddl = getSDDL(path);
  if (!sddl || sddl->empty()) return false;
  return sddlPrivilegedOnly(*sddl);
}

}  // namespace

bool ensureWorkDirLocked(const fs::path& dir, const LogFn& log) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return false;
  const std::string root = systemRoot();
  const std::string path = dir.string();
  // Exit codes are ignored: they say the tool ran, not which protection
  // the folder ended up with. Only the read-back decides.
  (void)runCmd(icaclsSetOwnerArgs(root, path));
  (void)runCmd(icaclsLockArgs(root, path));
  if (aclIsPrivilegedOnly(path)) return true;
  log("guardian-work owner/ACL read-back is not SYSTEM/Administrators-only; lockdown NOT verified");
  return false;
}

void shareHealthMarker(const fs::path& file) { (void)runCmd(icaclsShareReadArgs(systemRoot(), file.string())); }

// The task runs the installed path, so the target itself is not needed here:
// once the task is started again it picks up whatever now lies there.
void bouncePlayerTask(const fs::path& /*target*/, const LogFn& log) {
  const std::string root = systemRoot();
  (void)runCmd(endPlayerTaskArgs(root));
  (void)runCmd(stopStrayPlayersArgs(root, static_cast<unsigned long>(GetCurrentProcessId())));
  if (auto r = runCmd(runPlayerTaskArgs(root)); !r) {
    log("schtasks /run OstrelPlayer after swap failed: " + r.error().message());
    return;
  }
  log("bounced OstrelPlayer onto the new binary");
}

}  // namespace ostrel::guardian
