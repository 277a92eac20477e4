#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>

#include "base/child_process.hpp"
#include "base/files.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"

extern char** environ;

namespace ostrel {

namespace {

// A descriptor that becomes readable when the child ends: a pidfd where the
// kernel has them, else none (the wait then looks every few milliseconds).
int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// Reaps the child when it has ended; true with its status then.
bool childReaped(pid_t pid, int& status) {
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

std::string childExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* d = ::strsignal(WTERMSIG(status));
    return std::string("signal: ") + (d ? toLower(d) : std::to_string(WTERMSIG(status)));
  }
  return "exit status " + std::to_string(status);
}

struct ChildFd {
  int fd = -1;
  ChildFd() = default;
  explicit ChildFd(int f) : fd(f) {}
  ChildFd(const ChildFd&) = delete;
  ChildFd& operator=(const ChildFd&) = delete;
  ~ChildFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The pipe that the end of the context writes to. Shared with the context's
// callback, which may run on another thread just as the wait returns: the
// descriptors live until both are done with them.
struct ChildWakePipe {
  ChildFd read, write;
};

}  // namespace

Result<void> runChild(const Context& ctx, const ChildCommand& child) {
  if (child.args.empty()) return fail("invalid command");
  if (auto e = ctx.err()) return fail(*e);
  std::string prog = lookPath(child.args[0]);
  if (prog.empty()) {
    if (child.args[0].find('/') != std::string::npos)
      return fail("fork/exec " + child.args[0] + ": no such file or executable");
    return fail("exec: " + quote(child.args[0]) + ": executable file not found in $PATH");
  }

  std::vector<std::string> envText;
  for (char** e = environ; e && *e; ++e) envText.emplace_back(*e);
  for (const auto& e : child.extraEnv) envText.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& a : child.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The end of the context must wake the wait below at once.
  auto wake = std::make_shared<ChildWakePipe>();
  {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe: " + errnoText(errno));
    wake->read.fd = fds[0];
    wake->write.fd = fds[1];
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Standard output stays ours (the log capture's pipe); error goes there too.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // Nothing else goes along: a child holding an inherited listening socket
  // would keep the player's ports taken after the player has gone.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!child.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, child.workDir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // A group of its own: one kill reaches every process the child starts.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("fork/exec " + prog + ": " + errnoText(rc));

  ChildFd pidFd{openPidFd(pid)};
  Context::Registration onEnd = ctx.onDone([wake] {
    char b = 1;
    (void)!::write(wake->write.fd, &b, 1);
  });

  int status = 0;
  bool ended = false;
  while (!ended) {
    if (childReaped(pid, status)) {
      ended = true;
      break;
    }
    if (ctx.done()) break;
    pollfd p[2] = {{wake->read.fd, POLLIN, 0}, {pidFd.fd, POLLIN, 0}};
    int n = ::poll(p, pidFd.fd >= 0 ? 2 : 1, pidFd.fd >= 0 ? -1 : 50);
    if (n < 0 && errno != EINTR) break;
  }
  if (ended) return status == 0 ? Result<void>{} : Result<void>(fail(childExitText(status)));

  // Cancelled (or the wait failed): the whole group goes, then the child is
  // given its grace to be childReaped.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  auto giveUp = std::chrono::steady_clock::now() + child.killGrace;
  while (!childReaped(pid, status)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pidFd.fd, POLLIN, 0};
    int wait = static_cast<int>(std::min<long long>(left.count(), 50));
    if (pidFd.fd >= 0) (void)::poll(&p, 1, wait);
    else (void)::poll(nullptr, 0, wait);
  }
  if (auto e = ctx.err()) return fail(*e);
  return fail("wait: " + errnoText(errno));
}

}  // namespace ostrel
