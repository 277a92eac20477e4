#include "render/kiosk_linux.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/real_stdout.hpp"
#include "base/text.hpp"
#include "platform/system.hpp"

extern char** environ;

namespace ostrel {

namespace {

std::string baseName(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t cut = p.rfind('/');
  return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

// A /proc file; a process that ends meanwhile gives "".
std::string readSmall(const std::string& path) { return readFile(path).value_or(std::string()); }

constexpr size_t kCommLen = 15;  // TASK_COMM_LEN - 1

}  // namespace

std::vector<std::string> linuxBrowserNames(std::string_view browserExe) {
  std::vector<std::string> names = {"chromium",      "chromium-browser",     "chrome",
                                    "google-chrome", "google-chrome-stable", "google-chrome-beta",
                                    "msedge",        "microsoft-edge",       "microsoft-edge-stable"};
  std::string own = toLower(baseName(browserExe));
  if (!own.empty() && own != "." && std::find(names.begin(), names.end(), own) == names.end())
    names.push_back(own);
  return names;
}

bool isKioskProcess(const ProcInfo& p, const std::string& profileDir, const std::vector<std::string>& names) {
  if (profileDir.empty() || p.cmdline.empty()) return false;
  const std::string mark = "--user-data-dir=" + profileDir;
  if (std::find(p.cmdline.begin() + 1, p.cmdline.end(), mark) == p.cmdline.end()) return false;
  std::string exe = p.exe;
  if (endsWith(exe, " (deleted)")) exe.resize(exe.size() - 10);  // replaced by a package update
  const std::string candidates[] = {toLower(baseName(exe)), toLower(baseName(p.cmdline.front()))};
  const std::string comm = toLower(p.comm);
  for (const auto& n : names) {
    for (const auto& c : candidates)
      if (!c.empty() && c == n) return true;
    // A script wrapper keeps its own name only in comm, cut to 15 bytes.
    if (!comm.empty() && comm == n.substr(0, kCommLen)) return true;
  }
  return false;
}

std::vector<ProcInfo> scanProcesses(const std::string& procRoot) {
  std::vector<ProcInfo> out;
  std::error_code ec;
  const long self = static_cast<long>(::getpid());
  for (const auto& entry : fs::directory_iterator(procRoot, ec)) {
    const std::string name = entry.path().filename().string();
    long pid = 0;
    auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || ptr != name.data() + name.size() || pid == self) continue;
    ProcInfo p;
    p.pid = pid;
    const std::string dir = entry.path().string();
    std::string raw = readSmall(dir + "/cmdline");
    // A process that has ended but is not yet collected (a zombie) has none.
    if (raw.empty()) continue;
    if (raw.back() == '\0') raw.pop_back();
    p.cmdline = split(raw, std::string_view("\0", 1));
    p.comm = trimSpace(readSmall(dir + "/comm"));
    std::error_code lec;
    auto target = fs::read_symlink(dir + "/exe", lec);
    if (!lec) p.exe = target.string();
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<long> findKioskProcesses(const std::string& profileDir, const std::string& browserExe,
                                     const std::string& procRoot) {
  std::vector<long> pids;
  if (profileDir.empty()) return pids;
  auto names = linuxBrowserNames(browserExe);
  for (const auto& p : scanProcesses(procRoot))
    if (isKioskProcess(p, profileDir, names)) pids.push_back(p.pid);
  return pids;
}

std::optional<std::pair<int, int>> parseScreenSize(std::string_view text) {
  // Either the bare "WxH" form or the line "  dimensions:    1920x1080 pixels (...)".
  auto pos = text.find("dimensions:");
  std::string_view s = pos == std::string_view::npos ? text : text.substr(pos + 11);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  int w = 0, h = 0;
  auto r1 = std::from_chars(s.data(), s.data() + s.size(), w);
  if (r1.ec != std::errc() || r1.ptr == s.data() + s.size() || *r1.ptr != 'x') return std::nullopt;
  auto r2 = std::from_chars(r1.ptr + 1, s.data() + s.size(), h);
  if (r2.ec != std::errc() || r2.ptr == r1.ptr + 1) return std::nullopt;
  if (w <= 0 || h <= 0 || w > 32768 || h > 32768) return std::nullopt;
  return std::pair{w, h};
}

std::vector<std::string> linuxExtraArgs(bool asRoot, std::optional<std::pair<int, int>> screen) {
  std::vector<std::string> out;
  // Chromium refuses to start as root with its sandbox on.
  if (asRoot) out.push_back("--no-sandbox");
  // Without a window manager, kiosk mode leaves the window short of the
  // screen; placing and sizing it explicitly fills the screen.
  if (screen) {
    out.push_back("--window-position=0,0");
    out.push_back("--window-size=" + std::to_string(screen->first) + "," + std::to_string(screen->second));
  }
  out.push_back("--disable-background-networking");
  out.push_back("--disable-component-update");
  out.push_back("--disable-sync");
  return out;
}

std::optional<std::pair<int, int>> detectScreenSize() {
  if (auto env = platform::getEnv("OSTREL_SCREEN_SIZE"); !env.empty()) {
    if (auto s = parseScreenSize(trimSpace(env))) return s;
  }
  if (platform::getEnv("DISPLAY").empty() || lookPath("xdpyinfo").empty()) return std::nullopt;
  // A busy machine can keep the X server from answering for seconds. The
  // screen's size hardly ever changes, so the last answer stands in for a
  // missing one: a browser started short of the screen would stay so until
  // its next restart.
  static std::mutex lastLock;
  static std::optional<std::pair<int, int>> last;
  auto out = runCmdOutput({"xdpyinfo"}, std::chrono::milliseconds(10000));
  std::optional<std::pair<int, int>> size;
  if (out) size = parseScreenSize(*out);
  std::lock_guard lk(lastLock);
  if (size) {
    last = size;
    return size;
  }
  if (last) say("screen size: xdpyinfo gave no answer, using the last one ({}x{})", last->first, last->second);
  else say("screen size: xdpyinfo gave no answer; the browser window may not fill the screen");
  return last;
}

namespace {

class LinuxBrowserProcess : public BrowserProcess {
public:
  explicit LinuxBrowserProcess(pid_t pid) : pid_(pid) {}
  // A browser still running when the renderer goes away keeps showing the
  // screen; the next start of the player finds it through its profile.

  bool running() override {
    if (reaped_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    if (r < 0 && errno == EINTR) return true;
    reaped_ = true;
    return false;
  }

  void terminate(std::chrono::milliseconds grace) override {
    // The browser leads its own process group: the signal reaches its helpers too.
    signalGroup(SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
      running();
      if (reaped_ && ::kill(-pid_, 0) != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    signalGroup(SIGKILL);
    if (!reaped_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
  }

  long pid() const override { return pid_; }

private:
  void signalGroup(int sig) {
    if (::kill(-pid_, sig) != 0 && !reaped_) ::kill(pid_, sig);
  }

  pid_t pid_;
  bool reaped_ = false;
};

}  // namespace

void LinuxKioskHost::killStale(const std::string& profileDir, const std::string& browserExe) {
  auto pids = findKioskProcesses(profileDir, browserExe);
  if (pids.empty()) return;
  auto signalAll = [](const std::vector<long>& list, int sig) {
    for (long pid : list) {
      // A browser started by a player leads its own group; its helpers go with it.
      if (::getpgid(static_cast<pid_t>(pid)) == static_cast<pid_t>(pid)) ::kill(-static_cast<pid_t>(pid), sig);
      ::kill(static_cast<pid_t>(pid), sig);
    }
  };
  signalAll(pids, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    // Only processes that were found above and still match are signalled
    // again, so a reused process id is never hit.
    auto still = findKioskProcesses(profileDir, browserExe);
    std::erase_if(still, [&](long p) { return std::find(pids.begin(), pids.end(), p) == pids.end(); });
    if (still.empty()) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      signalAll(still, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool LinuxKioskHost::alive(const std::string& profileDir, const std::string& browserExe) {
  return !findKioskProcesses(profileDir, browserExe).empty();
}

std::vector<std::string> LinuxKioskHost::extraArgs() { return linuxExtraArgs(::geteuid() == 0, detectScreenSize()); }

Result<std::unique_ptr<BrowserProcess>> LinuxKioskHost::start(const std::string& exe,
                                                              const std::vector<std::string>& args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The browser's chatter goes to the console, not into the captured log.
  int out = realStdoutFd();
  if (out != STDOUT_FILENO) posix_spawn_file_actions_adddup2(&fa, out, STDOUT_FILENO);
  // No listening socket or pipe of the player leaks into the browser.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("fork/exec " + exe + ": " + errnoText(rc));
  return std::unique_ptr<BrowserProcess>(std::make_unique<LinuxBrowserProcess>(pid));
}

std::unique_ptr<KioskHost> systemKioskHost() { return std::make_unique<LinuxKioskHost>(); }

void platformKillStaleKiosk(const std::string& profileDir, const std::string& browserExe) {
  if (profileDir.empty()) return;
  LinuxKioskHost().killStale(profileDir, browserExe);
}

bool platformKioskAlive(const std::string& profileDir, const std::string& browserExe) {
  if (profileDir.empty()) return false;
  return LinuxKioskHost().alive(profileDir, browserExe);
}

}  // namespace ostrel
