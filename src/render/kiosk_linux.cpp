#include "render/kiosk_linux.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/context.hpp"
#include "base/deadline_call.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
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

namespace {

// The default screen's size of the X server that DISPLAY names. The answer
// comes with the connection's setup, so this is one connect and one read;
// it blocks for as long as the server takes to answer. Through xcb rather
// than Xlib: Xlib ends the whole process when a server goes away in the
// middle of a call, and a server may well stop while the player asks.
std::optional<ScreenSize> askXServer() {
  int screenNumber = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screenNumber);
  std::optional<ScreenSize> size;
  if (xcb_connection_has_error(conn) == 0) {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem > 0) {
      const int w = it.data->width_in_pixels, h = it.data->height_in_pixels;
      if (w > 0 && h > 0) size = ScreenSize{w, h};
    }
  }
  xcb_disconnect(conn);
  return size;
}

// The one query in flight for the whole process. A server that takes the
// connection and never answers (stopped, or hung) keeps its query waiting;
// the query is a blocking call with a deadline, left to finish whenever the
// server answers or the connection breaks. Until then callers get no size at
// once instead of starting more queries that would wait the same way.
class ScreenProbe {
public:
  std::optional<ScreenSize> query(std::chrono::milliseconds limit) {
    // One caller asks at a time; the next sees how the last query fared.
    std::lock_guard lk(mu_);
    // Still waiting for a server that did not answer in time.
    if (asking_ && asking_->load()) return std::nullopt;
    auto asking = std::make_shared<std::atomic<bool>>(true);
    asking_ = asking;
    auto size = callWithDeadline<std::optional<ScreenSize>>(Context::background(), limit, [asking] {
      auto s = askXServer();
      *asking = false;
      return s;
    });
    if (size) return *size;
    if (size.error().find<DeadlineExceeded>())
      say("screen size: the X server at {} did not answer within {}", quote(platform::getEnv("DISPLAY")),
          formatDuration(limit));
    return std::nullopt;
  }

private:
  std::mutex mu_;
  std::shared_ptr<std::atomic<bool>> asking_;  // the last query, until it returns
};

}  // namespace

std::optional<ScreenSize> detectScreenSize(std::chrono::milliseconds limit) {
  if (auto env = platform::getEnv("OSTREL_SCREEN_SIZE"); !env.empty()) {
    if (auto s = parseScreenSize(trimSpace(env))) return s;
  }
  if (platform::getEnv("DISPLAY").empty()) return std::nullopt;
  static ScreenProbe probe;
  return probe.query(limit);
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
  const Context graceEnds = Context::background().withTimeout(grace);
  for (;;) {
    // Only processes that were found above and still match are signalled
    // again, so a reused process id is never hit.
    auto still = findKioskProcesses(profileDir, browserExe);
    std::erase_if(still, [&](long p) { return std::find(pids.begin(), pids.end(), p) == pids.end(); });
    if (still.empty()) return;
    if (graceEnds.done()) {
      signalAll(still, SIGKILL);
      return;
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
