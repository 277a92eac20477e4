#pragma once
// What the kiosk end-to-end tests need beside the player and the service: a
// private X server to draw on, screenshots of it, and the browser processes
// of one profile folder (and only those: other people's browsers on this
// machine are never touched).
//
// Header-only, so that it needs nothing from the build beyond the test that
// includes it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace ostrel::testing {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

inline std::string describe(Rgb c) {
  return "rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// Colours that went through scaling, compositing or a video codec come back
// a little off; tol is the largest difference allowed per channel.
inline bool near(Rgb got, Rgb want, int tol = 40) {
  return std::abs(got.r - want.r) <= tol && std::abs(got.g - want.g) <= tol && std::abs(got.b - want.b) <= tol;
}

// One capture of the whole X screen.
class Screenshot {
public:
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3 bytes, row by row

  Rgb at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return {-1, -1, -1};
    size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }

  // A binary PPM (P6, 8 bits), the form ImageMagick's import writes with ppm:.
  static std::optional<Screenshot> fromPpm(const std::string& data) {
    size_t pos = 0;
    auto token = [&]() -> std::string {
      for (;;) {
        while (pos < data.size() && std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
        if (pos < data.size() && data[pos] == '#') {
          while (pos < data.size() && data[pos] != '\n') ++pos;
          continue;
        }
        break;
      }
      size_t start = pos;
      while (pos < data.size() && !std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
      return data.substr(start, pos - start);
    };
    auto number = [](const std::string& s) -> int {
      int v = -1;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      return ec == std::errc() && p == s.data() + s.size() ? v : -1;
    };
    if (token() != "P6") return std::nullopt;
    Screenshot s;
    s.width = number(token());
    s.height = number(token());
    int maxval = number(token());
    if (s.width <= 0 || s.height <= 0 || maxval != 255) return std::nullopt;
    ++pos;  // the single white space after the header
    size_t need = static_cast<size_t>(s.width) * s.height * 3;
    if (data.size() < pos + need) return std::nullopt;
    s.rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(pos),
                 data.begin() + static_cast<std::ptrdiff_t>(pos + need));
    return s;
  }
};

// A private Xvfb server on a display number nobody else uses.
class VirtualDisplay {
public:
  VirtualDisplay(const std::filesystem::path& workDir, int width, int height) : workDir_(workDir) {
    // Spread the first guess by process id so that test programs started
    // side by side rarely try the same numbers.
    const int first = 120 + static_cast<int>(::getpid() % 400);
    for (int n = first; n < first + 60 && !proc_; ++n) {
      if (exists(lockFile(n)) || exists(socketFile(n))) continue;
      auto p = std::make_unique<ChildProcess>(
          std::vector<std::string>{"/usr/bin/Xvfb", ":" + std::to_string(n), "-screen", "0",
                                   std::to_string(width) + "x" + std::to_string(height) + "x24", "-br", "-nolisten", "tcp",
                                   // Without it the server resets when its last client leaves and
                                   // refuses connections meanwhile.
                                   "-noreset"},
          baseEnv({}), workDir_);
      // Only a lock file that names our server means the display is ours;
      // a server that exits lost the number to someone else.
      bool ours = eventually(
          [&] {
            if (p->waitExit(std::chrono::milliseconds(0))) return true;
            return lockPid(n) == p->pid() && exists(socketFile(n));
          },
          std::chrono::seconds(10));
      if (ours && !p->waitExit(std::chrono::milliseconds(0)) && lockPid(n) == p->pid()) {
        number_ = n;
        proc_ = std::move(p);
      } else {
        stopProcess(*p);
      }
    }
  }
  ~VirtualDisplay() {
    if (proc_) stopProcess(*proc_);
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  bool started() const { return proc_ != nullptr; }
  std::string name() const { return ":" + std::to_string(number_); }

  // The screen as it is now; none when the capture failed.
  std::optional<Screenshot> capture() const {
    if (!proc_) return std::nullopt;
    std::filesystem::path out = workDir_ / ("screen-" + std::to_string(++shots_) + ".ppm");
    ChildProcess p({"/usr/bin/import", "-display", name(), "-window", "root", "-depth", "8", "ppm:" + out.string()},
                   baseEnv({}), workDir_);
    if (p.waitExit(std::chrono::seconds(15)) != 0) return std::nullopt;
    auto shot = Screenshot::fromPpm(readAll(out));
    std::error_code ec;
    std::filesystem::remove(out, ec);
    return shot;
  }

  // Keeps the latest capture as a PNG beside the test's files, for a person
  // reading a failure.
  void savePng(const std::filesystem::path& target) const {
    if (!proc_) return;
    ChildProcess p({"/usr/bin/import", "-display", name(), "-window", "root", "png:" + target.string()},
                   baseEnv({}), workDir_);
    p.waitExit(std::chrono::seconds(15));
  }

private:
  static bool exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
  }
  static std::filesystem::path lockFile(int n) { return "/tmp/.X" + std::to_string(n) + "-lock"; }
  static std::filesystem::path socketFile(int n) { return "/tmp/.X11-unix/X" + std::to_string(n); }
  static long lockPid(int n) {
    std::string text = readAll(lockFile(n));
    long pid = -1;
    size_t i = text.find_first_not_of(' ');
    if (i == std::string::npos) return -1;
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + text.size(), pid);
    return ec == std::errc() ? pid : -1;
  }
  static void stopProcess(ChildProcess& p) {
    // A terminated server removes its lock file; a killed one would leave it.
    p.signal(SIGTERM);
    if (!p.waitExit(std::chrono::seconds(5))) p.signal(SIGKILL);
    p.waitExit(std::chrono::seconds(5));
  }

  std::filesystem::path workDir_;
  std::unique_ptr<ChildProcess> proc_;
  int number_ = -1;
  mutable int shots_ = 0;
};

// Process ids whose command line has an argument containing text.
// The full path of an executable program on the search path, or "".
inline std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path p = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
    start = end + 1;
  }
  return {};
}

inline std::vector<long> processesWithArgument(const std::string& text) {
  std::vector<long> out;
  if (text.empty()) return out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    long pid = 0;
    auto [p, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || p != name.data() + name.size() || pid == ::getpid()) continue;
    std::string cmdline = readAll(entry.path() / "cmdline");
    if (cmdline.empty()) continue;  // a kernel thread, or a process already gone
    size_t start = 0;
    while (start < cmdline.size()) {
      size_t end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      if (std::string_view(cmdline).substr(start, end - start).find(text) != std::string_view::npos) {
        out.push_back(pid);
        break;
      }
      start = end + 1;
    }
  }
  return out;
}

// Kills every process that names this profile folder on its command line,
// with the process group it leads (the browser's helpers live there).
inline void killProfileProcesses(const std::string& profileDir, int sig = SIGKILL) {
  for (long pid : processesWithArgument(profileDir)) {
    if (::getpgid(static_cast<pid_t>(pid)) == static_cast<pid_t>(pid)) ::kill(-static_cast<pid_t>(pid), sig);
    ::kill(static_cast<pid_t>(pid), sig);
  }
}

}  // namespace ostrel::testing
