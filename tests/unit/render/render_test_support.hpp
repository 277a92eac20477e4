#pragma once
// What only the renderer tests need beside the shared support: dummy
// processes that look like browsers to /proc, and questions to /proc about
// them. Every process here is started by the test and only ever signalled by
// its own id.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "support/process.hpp"

extern char** environ;

namespace ostrel::testing {

// A /proc file; "" once the process is gone.
inline std::string readProc(const std::string& path) { return ostrel::readFile(path).value_or(std::string()); }

// True once the process has set sig to be ignored.
inline bool signalIgnored(long pid, int sig) {
  const std::string status = readProc("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\nSigIgn:");
  if (at == std::string::npos) return false;
  const uint64_t mask = std::stoull(status.substr(at + 8), nullptr, 16);
  return (mask >> (sig - 1)) & 1;
}

// A process that sleeps for a minute, with argv[0] and the further arguments
// as given: perl ignores everything after "--".
class Dummy {
public:
  Dummy(const std::string& argv0, const std::vector<std::string>& args) {
    std::vector<std::string> all = {argv0, "-e", "sleep 60", "--"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, "/usr/bin/perl", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    // Until the kernel shows the new command line, the process is not yet
    // the browser it stands for.
    if (pid_ > 0)
      eventually([&] {
        return readProc("/proc/" + std::to_string(pid_) + "/cmdline").find("sleep 60") != std::string::npos;
      });
  }
  ~Dummy() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  Dummy(const Dummy&) = delete;
  Dummy& operator=(const Dummy&) = delete;

  pid_t pid() const { return pid_; }
  // True when the process has ended (collecting it).
  bool ended() {
    if (!reaped_) {
      int st = 0;
      reaped_ = ::waitpid(pid_, &st, WNOHANG) == pid_;
    }
    return reaped_;
  }
  // Waits until the process has ended; false when the limit passed first.
  bool awaitEnd(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return eventually([&] { return ended(); }, limit);
  }

private:
  pid_t pid_ = 0;
  bool reaped_ = false;
};

// True while a process exists and is not a zombie.
inline bool processLive(long pid) {
  std::string s = readProc("/proc/" + std::to_string(pid) + "/stat");
  if (s.empty()) return false;
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z';
}

// A private Xvfb server with the given screens ("1280x720x24", ...), on a
// display number the server picks itself (-displayfd), so that programs
// started side by side never fight over one. display() is "" when it could
// not start.
class PrivateXServer {
public:
  explicit PrivateXServer(const std::vector<std::string>& screens) {
    const std::string xvfb = "/usr/bin/Xvfb";
    if (::access(xvfb.c_str(), X_OK) != 0) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // -noreset: a server resets when its last client leaves, and refuses
    // connections while it does; a test connects again and again.
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset"};
    for (size_t i = 0; i < screens.size(); ++i) {
      args.push_back("-screen");
      args.push_back(std::to_string(i));
      args.push_back(screens[i]);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, xvfb.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The server writes its display number once it accepts connections.
    std::string number;
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~PrivateXServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  const std::string& display() const { return display_; }

private:
  pid_t pid_ = 0;
  std::string display_;
};

}  // namespace ostrel::testing
