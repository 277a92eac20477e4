#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/child_run.hpp"
#include "base/files.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"

extern char** environ;

namespace ostrel {

Result<ChildExit> runTimedTool(const ChildRun& run) {
  if (run.args.empty()) return fail("invalid command");
  const std::string prog = lookPath(run.args[0]);
  if (prog.empty()) {
    return fail(run.args[0].find('/') != std::string::npos
                    ? "exec: " + quote(run.args[0]) + ": no such file or executable"
                    : "exec: " + quote(run.args[0]) + ": executable file not found in $PATH");
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  // Nothing else goes along (a listening socket kept open by the tool would
  // outlive the player).
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  for (const auto& a : run.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return fail("fork/exec " + prog + ": " + errnoText(rc));
  }

  const auto deadline = std::chrono::steady_clock::now() + run.timeout;
  ChildExit out;
  bool open = true;
  char buf[8192];
  int status = 0;
  bool reaped = false;
  // Until the tool has ended and its error output is closed, or the limit.
  while (!reaped || open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out.timedOut = true;
      break;
    }
    if (!reaped) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        reaped = true;
        continue;
      }
    }
    if (!open) {
      // Output closed, tool still running: look again shortly.
      pollfd none{-1, 0, 0};
      ::poll(&none, 1, static_cast<int>(std::min<long long>(left.count(), 20)));
      continue;
    }
    pollfd p{fds[0], POLLIN, 0};
    // A short poll, so that a tool that ended while something it started
    // still holds the pipe is seen.
    int pr = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
    if (pr < 0) {
      if (errno == EINTR) continue;
      open = false;
      continue;
    }
    if (pr == 0) {
      // Once the tool has ended, what it wrote by then is its output.
      if (reaped) open = false;
      continue;
    }
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      open = false;
      continue;
    }
    if (run.errorOutput) run.errorOutput(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fds[0]);
  if (out.timedOut && !reaped) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    out.failure = "signal: killed";
    return out;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    out.failure = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    const char* d = ::strsignal(WTERMSIG(status));
    out.failure = std::string("signal: ") + (d ? toLower(d) : std::to_string(WTERMSIG(status)));
  }
  // A tool that ended in time is not a time-out, even if a child it left
  // held its output open past the limit.
  out.timedOut = false;
  return out;
}

}  // namespace ostrel
