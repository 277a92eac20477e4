#include "render/kiosk_linux.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <memory>

#include "base/context.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/real_stdout.hpp"
#include "base/text.hpp"
#include "platform/screen.hpp"
#include "platform/system.hpp"

extern char** environ;

namespace ostrel {

namespace {

std::string baseName(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t cut = p.rfind('/');
  return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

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

bool isKioskProcess(const platform::ProcessInfo& p, const std::string& profileDir,
                    const std::vector<std::string>& names) {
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

std::vector<long> findKioskProcesses(const std::string& profileDir, const std::string& browserExe,
                                     const std::string& procRoot) {
  std::vector<long> pids;
  if (profileDir.empty()) return pids;
  auto names = linuxBrowserNames(browserExe);
  const long self = static_cast<long>(::getpid());
  // Only processes with the profile's switch are read through.
  for (const auto& p : platform::listProcesses(
           procRoot, {.cmdline = true, .exe = true, .withArgument = "--user-data-dir=" + profileDir}))
    if (p.pid != self && isKioskProcess(p, profileDir, names)) pids.push_back(p.pid);
  return pids;
}

std::optional<ScreenSize> parseScreenSize(std::string_view text) {
  const char* const end = text.data() + text.size();
  int w = 0, h = 0;
  auto r1 = std::from_chars(text.data(), end, w);
  if (r1.ec != std::errc() || r1.ptr == end || *r1.ptr != 'x') return std::nullopt;
  auto r2 = std::from_chars(r1.ptr + 1, end, h);
  if (r2.ec != std::errc() || r2.ptr == r1.ptr + 1 || r2.ptr != end) return std::nullopt;
  if (w <= 0 || h <= 0 || w > 32768 || h > 32768) return std::nullopt;
  return ScreenSize{w, h};
}

std::vector<std::string> linuxExtraArgs(bool asRoot, std::optional<ScreenSize> screen) {
  std::vector<std::string> out;
  // Chromium refuses to start as root with its sandbox on.
  if (asRoot) out.push_back("--no-sandbox");
  // Without a window manager, kiosk mode leaves the window short of the
  // screen; placing and sizing it explicitly fills the screen. Chromium
  // shrinks a window asked for at exactly the screen's size by one pixel
  // each way, which leaves a black line at the right and bottom edges; one
  // pixel more in width keeps it from doing so, and that column is off the
  // screen.
  if (screen) {
    out.push_back("--window-position=0,0");
    out.push_back("--window-size=" + std::to_string(screen->first + 1) + "," + std::to_string(screen->second));
  }
  // The browser's own traffic to its vendor: component and extension
  // updates, sync, optimisation hints and models, network time, domain
  // reliability and hyperlink pings, default apps, metrics and crash
  // uploads, translation. A screen that shows local pages needs none of it.
  // Feature names a given Chromium does not know are ignored by it. (Update
  // checks of a few built-in parts and the sign-in account list are still
  // asked for: none of these switches stops them.)
  for (const char* s : {"--disable-background-networking", "--disable-component-update", "--disable-sync",
                        "--disable-domain-reliability", "--disable-default-apps",
                        "--disable-component-extensions-with-background-pages", "--no-pings",
                        "--metrics-recording-only", "--disable-breakpad"})
    out.push_back(s);
  out.push_back(
      "--disable-features=OptimizationHints,OptimizationHintsFetching,OptimizationGuideModelDownloading,"
      "OptimizationTargetPrediction,NetworkTimeServiceQuerying,Translate,MediaRouter,DialMediaRouteProvider,"
      "AutofillServerCommunication,CertificateTransparencyComponentUpdater,InterestFeedContentSuggestions");
  return out;
}

std::optional<ScreenSize> detectScreenSize(std::chrono::milliseconds limit) {
  if (auto env = platform::getEnv("OSTREL_SCREEN_SIZE"); !env.empty()) {
    if (auto s = parseScreenSize(trimSpace(env))) return s;
  }
  return platform::xScreenSize(platform::getEnv("DISPLAY"), limit);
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
    const Context graceEnds = Context::background().withTimeout(grace);
    while (!graceEnds.done()) {
      running();
      if (reaped_) {
        // The browser has closed down in order. Helpers still in its group
        // have nothing left to serve; they go at once rather than being
        // waited for (orphans that nobody reaps would keep the group
        // "alive" for the whole grace and hold up the player's exit).
        signalGroup(SIGKILL);
        return;
      }
      // A child's end cannot be waited for with a limit: it is looked for.
      (void)graceEnds.sleep(std::chrono::milliseconds(10));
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

bool LinuxKioskHost::killStale(const std::string& profileDir, const std::string& browserExe) {
  auto pids = findKioskProcesses(profileDir, browserExe);
  if (pids.empty()) return false;
  auto signalAll = [](const std::vector<long>& list, int sig) {
    for (long pid : list) {
      // A browser started by a player leads its own group; its helpers go with it.
      if (::getpgid(static_cast<pid_t>(pid)) == static_cast<pid_t>(pid)) ::kill(-static_cast<pid_t>(pid), sig);
      ::kill(static_cast<pid_t>(pid), sig);
    }
  };
  signalAll(pids, SIGTERM);
  const Context graceEnds = Context::background().withTimeout(grace);
  for (;;) {
    // Only processes that were found above and still match are signalled
    // again, so a reused process id is never hit.
    auto still = findKioskProcesses(profileDir, browserExe);
    std::erase_if(still, [&](long p) { return std::find(pids.begin(), pids.end(), p) == pids.end(); });
    if (still.empty()) return true;
    if (graceEnds.done()) {
      signalAll(still, SIGKILL);
      return true;
    }
    (void)graceEnds.sleep(std::chrono::milliseconds(50));
  }
}

bool LinuxKioskHost::alive(const std::string& profileDir, const std::string& browserExe) {
  return !findKioskProcesses(profileDir, browserExe).empty();
}

std::optional<ScreenSize> LinuxKioskHost::screenSize() { return detectScreenSize(); }

std::vector<std::string> LinuxKioskHost::extraArgs(std::optional<ScreenSize> screen) {
  return linuxExtraArgs(::geteuid() == 0, screen);
}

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
