#pragma once
// Starts a program for an end-to-end test, with its own environment and its
// output in files, and waits on what it prints.
#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testing {

class ChildProcess {
public:
  ChildProcess(std::vector<std::string> args, std::map<std::string, std::string> env,
               const std::filesystem::path& workDir);
  ~ChildProcess();  // kills the process when still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  void signal(int sig);
  // The exit status, or -signal when killed; none when still running at the timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  std::string out() const;
  std::string err() const;
  // Waits until standard output contains text.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

private:
  int pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path outPath_, errPath_;
};

// A fresh folder for one test, removed at the end.
class TempDir {
public:
  explicit TempDir(const std::string& name);
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// An environment with PATH and HOME of this process, plus the given values.
std::map<std::string, std::string> baseEnv(std::map<std::string, std::string> extra);
std::string readAll(const std::filesystem::path& p);
// Polls cond every 20 ms until it holds or the timeout passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout);
// A loopback port that was free a moment ago.
int freePort();

}  // namespace ostrel::testing
