#pragma once
// Helpers for the renderer tests: scratch folders and dummy processes that
// look like browsers to /proc. Every process here is started by the test and
// only ever signalled by its own id.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include "base/files.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ostrel::testing {

namespace fs = std::filesystem;

class TempDir {
public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("ostrel-render-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

private:
  fs::path path_;
};

inline void writeText(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                  fs::perms::owner_write) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

// A /proc file; "" once the process is gone.
inline std::string readProc(const std::string& path) { return ostrel::readFile(path).value_or(std::string()); }

inline std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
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
    // Wait until the kernel shows the new command line.
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      if (readProc("/proc/" + std::to_string(pid_) + "/cmdline").find("sleep 60") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Dummy() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // True once the process has ended (collecting it).
  bool ended(std::chrono::milliseconds within = std::chrono::milliseconds(0)) {
    auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (reaped_) return true;
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds within = std::chrono::milliseconds(5000)) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace ostrel::testing
