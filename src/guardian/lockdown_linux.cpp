#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "guardian/files.hpp"
#include "guardian/handles.hpp"
#include "guardian/lockdown.hpp"
#include "guardian/owned_fd_posix.hpp"

namespace ostrel::guardian {

namespace fs = std::filesystem;

namespace {

// An access list beyond the mode bits would let others in whatever the mode says.
bool hasExtendedAcl(int fd, const char* name) {
  ssize_t n = ::fgetxattr(fd, name, nullptr, 0);
  return n > 0;
}

}  // namespace

bool ensureWorkDirLocked(const fs::path& dir, const LogFn& log) {
  if (!makeDirs(dir.parent_path())) return false;
  Fd parent(::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return false;
  const std::string name = dir.filename().string();
  const bool made = ::mkdirat(parent.get(), name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return false;
  struct stat st {};
  if (!made && ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid != 0 && st.st_uid != ::geteuid()) {
    // A folder someone else made: what they left inside (links, second
    // names of other files) would be written through as if it were ours.
    // It is set aside, never taken over, and a new one made in its place.
    const std::string aside = name + ".untrusted." + randomHex();
    if (::renameat(parent.get(), name.c_str(), parent.get(), aside.c_str()) != 0 ||
        ::mkdirat(parent.get(), name.c_str(), 0700) != 0) {
      log("guardian-work was not made by root and could not be replaced (" + errnoText(errno) +
          "); lockdown NOT verified");
      return false;
    }
    log(fmt::format("guardian-work was not made by root (owner uid {}); moved it aside to {}",
                    static_cast<long>(st.st_uid), (dir.parent_path() / aside).string()));
  }
  // The folder itself, never a link in its place; everything below acts on
  // this handle.
  Fd work(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (work.get() < 0) {
    log("guardian-work owner/ACL read-back failed (" + errnoText(errno) + "); lockdown NOT verified");
    return false;
  }
  // Judged by the read-back below, never by these calls' results.
  (void)::fchown(work.get(), 0, 0);
  (void)::fchmod(work.get(), 0700);
  const bool read = ::fstat(work.get(), &st) == 0;
  const bool locked = read && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0 &&
                      !hasExtendedAcl(work.get(), "system.posix_acl_access") &&
                      !hasExtendedAcl(work.get(), "system.posix_acl_default");
  if (!locked) {
    log(read ? fmt::format("guardian-work owner/ACL read-back is not root-only (owner uid {}, mode {:04o}); "
                           "lockdown NOT verified",
                           static_cast<long>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777))
             : "guardian-work owner/ACL read-back failed (" + errnoText(errno) + "); lockdown NOT verified");
  }
  return locked;
}

// The marker got its mode on the open file before it was renamed into
// place; nothing is changed by path afterwards.
void shareHealthMarker(const fs::path&) {}

namespace {

// Player processes running target (or the file it replaced), other than
// this process and any guardian.
std::vector<pid_t> strayPlayers(const fs::path& target) {
  std::vector<pid_t> out;
  std::error_code ec;
  const std::string t = target.string();
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    std::error_code e2;
    const std::string exe = fs::read_symlink(it->path() / "exe", e2).string();
    if (e2 || !(exe == t || exe == t + " (deleted)" || exe == t + ".old" || exe == t + ".old (deleted)")) continue;
    auto cmdline = readFile(it->path() / "cmdline");
    if (cmdline && cmdline->find(std::string("--guardian")) != std::string::npos) continue;
    out.push_back(pid);
  }
  return out;
}

}  // namespace

void bouncePlayerTask(const fs::path& target, const LogFn& log) {
  // The player runs as the kiosk user's systemd unit when the package
  // installed it; a stray copy started by hand is stopped either way.
  const auto kiosk = kioskInfo(systemGuardianPaths(), "");
  const std::string machine = kiosk ? kiosk->user + "@" : std::string();
  if (kiosk) (void)runCmd({"/usr/bin/systemctl", "--machine=" + machine, "--user", "stop", "ostrel-player.service"});
  for (pid_t pid : strayPlayers(target)) ::kill(pid, SIGTERM);
  if (!kiosk) {
    log("no kiosk user in guardian-kiosk.json; stopped the old player, its autostart starts the new one");
    return;
  }
  if (auto r = runCmd({"/usr/bin/systemctl", "--machine=" + machine, "--user", "start", "ostrel-player.service"}); !r) {
    log("systemctl start ostrel-player.service for " + kiosk->user + " after swap failed: " + r.error().message());
    return;
  }
  log("bounced ostrel-player.service of " + kiosk->user + " onto the new binary");
}

}  // namespace ostrel::guardian
