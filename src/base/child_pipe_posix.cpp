#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/child_pipe.hpp"
#include "base/files.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"

extern char** environ;

namespace ostrel {

struct PipedChild::Impl {
  pid_t pid = 0;
  int out = -1;  // read end of the child's standard output
  std::mutex mu;
  // Set once the child has ended and is about to be reaped: its pid may be
  // reused from then on, so nothing is sent to it any more.
  bool exited = false;
  std::optional<Result<void>> status;
  std::mutex waitMu;

  ~Impl() {
    if (out >= 0) ::close(out);
  }

  void kill() {
    std::lock_guard lk(mu);
    if (exited || pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
};

namespace {

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* d = ::strsignal(WTERMSIG(status));
    return std::string("signal: ") + (d ? toLower(d) : std::to_string(WTERMSIG(status)));
  }
  return "exit status " + std::to_string(status);
}

}  // namespace

PipedChild::PipedChild(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<PipedChild>> PipedChild::start(const Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return fail("invalid command");
  if (auto e = ctx.err()) return fail(*e);
  std::string prog = lookPath(args[0]);
  if (prog.empty()) {
    if (args[0].find('/') != std::string::npos) return fail("fork/exec " + args[0] + ": no such file or executable");
    return fail("exec: " + quote(args[0]) + ": executable file not found in $PATH");
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
  auto impl = std::make_shared<Impl>();
  impl->out = fds[0];

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  // Its error output is of no use to the reader and must not block it.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // A group of its own: one kill reaches every process the child starts.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) return fail("fork/exec " + prog + ": " + errnoText(rc));
  impl->pid = pid;

  // The callback may run on another thread while this object goes away: it
  // holds the state it needs itself.
  std::unique_ptr<PipedChild> child(new PipedChild(impl));
  child->onCtxDone_.emplace(ctx.onDone([impl] { impl->kill(); }));
  return child;
}

PipedChild::~PipedChild() {
  onCtxDone_.reset();
  kill();
  (void)wait();
}

Result<size_t> PipedChild::read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(impl_->out, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return fail("read: " + errnoText(errno));
  }
}

void PipedChild::kill() { impl_->kill(); }

Result<void> PipedChild::wait() {
  std::lock_guard waiting(impl_->waitMu);
  if (impl_->status) return *impl_->status;
  // Waits without reaping, so that the pid stays this child's until kill()
  // can no longer reach it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lk(impl_->mu);
    impl_->exited = true;
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(impl_->pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != impl_->pid) impl_->status = fail("wait: " + errnoText(errno));
  else if (status == 0) impl_->status = Result<void>{};
  else impl_->status = fail(exitText(status));
  return *impl_->status;
}

}  // namespace ostrel
