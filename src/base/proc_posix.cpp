#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"

extern char** environ;

namespace ostrel {

std::string lookPath(const std::string& name) {
  if (name.empty()) return {};
  auto isExec = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return isExec(name) ? name : std::string();
  const char* path = std::getenv("PATH");
  for (const auto& dir : split(path ? path : "", ":")) {
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isExec(cand)) return cand;
  }
  return {};
}

Result<std::string> runCmdOutput(const std::vector<std::string>& args,
                                 std::optional<std::chrono::milliseconds> timeout, bool withStderr) {
  if (args.empty()) return fail("invalid command");
  std::string prog = lookPath(args[0]);
  if (prog.empty()) {
    std::string why = args[0].find('/') != std::string::npos
                          ? "exec: " + quote(args[0]) + ": no such file or executable"
                          : "exec: " + quote(args[0]) + ": executable file not found in $PATH";
    return fail(why + ": ");
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno) + ": ");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (withStderr) posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else goes along: a tool (or a child it leaves behind) holding an
  // inherited listening socket would keep the single-instance port taken
  // after the player has gone.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling even if ours are blocked.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return fail("fork/exec " + prog + ": " + errnoText(rc) + ": ");
  }
  std::string out;
  char buf[8192];
  auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
  bool timedOut = false;
  for (;;) {
    int waitMs = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timedOut = true;
        ::kill(pid, SIGKILL);
        break;
      }
      waitMs = static_cast<int>(left.count());
    }
    pollfd p{fds[0], POLLIN, 0};
    int pr = ::poll(&p, 1, waitMs);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pr == 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string runErr;
  if (timedOut) runErr = "signal: killed";
  else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    runErr = "exit status " + std::to_string(WEXITSTATUS(status));
  else if (WIFSIGNALED(status)) {
    const char* d = ::strsignal(WTERMSIG(status));
    runErr = std::string("signal: ") + (d ? toLower(d) : std::to_string(WTERMSIG(status)));
  }
  if (timedOut) return fail(Error::withDetail(runErr + ": " + trimSpace(out), ToolTimedOut{}));
  if (!runErr.empty()) return fail(runErr + ": " + trimSpace(out));
  return out;
}

Result<void> runCmd(const std::vector<std::string>& args) {
  auto r = runCmdOutput(args);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace ostrel
