#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

#include "base/files.hpp"
#include "base/real_stdout.hpp"
#include "base/text.hpp"
#include "platform/respawn.hpp"

extern char** environ;

namespace ostrel::platform {

Result<long> spawnDetached(const std::string& exe, const std::vector<std::string>& args) {
  // The environment as it is, with the relaunch marker set exactly once.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ZARNITH_RESPAWN=", 16) != 0) env.emplace_back(*e);
  }
  env.emplace_back("ZARNITH_RESPAWN=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argvText{exe};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Our own standard output is the log capture's pipe, whose reader dies with
  // this process: the copy writes to the console the player started with.
  const int out = realStdoutFd();
  if (out >= 0 && out != 1) posix_spawn_file_actions_adddup2(&fa, out, 1);
  if (out >= 0 && out != 2) posix_spawn_file_actions_adddup2(&fa, out, 2);
  // No listening socket of ours may outlive us in the copy: it takes the
  // single-instance port over once we are gone.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A session of its own: the copy does not end with our terminal or group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("fork/exec " + exe + ": " + errnoText(rc));
  return static_cast<long>(pid);
}

}  // namespace ostrel::platform
