// Linux side of the machine facts, automatic start and keep-awake.
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdlib>
#include <filesystem>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "platform/system.hpp"

namespace ostrel::platform {

namespace fs = std::filesystem;

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string executablePath() {
  // The path as it was at the first call (main makes it early): the kernel's
  // link follows the file when an update moves it aside to ".old", and the
  // relaunch must start the new file at the original path.
  static const std::string first = [] {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
  }();
  return first;
}

std::string hostName() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return trimSpace(buf);
}

std::string machineId() {
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto r = readFile(p);
    if (r) {
      std::string id = trimSpace(*r);
      if (!id.empty()) return id;
    }
  }
  return {};
}

bool guardianTaskExists() {
  // Where the package and an administrator put system units.
  for (const char* dir : {"/etc/systemd/system", "/usr/lib/systemd/system", "/lib/systemd/system"}) {
    std::error_code ec;
    if (fs::exists(fs::path(dir) / "ostrel-guardian.timer", ec)) return true;
  }
  return false;
}

std::string dataFolder() {
  // "ProgramData" is honoured everywhere so that a run can be sandboxed.
  std::string pd = getEnv("ProgramData");
  if (!pd.empty()) return (fs::path(pd) / "OstrelPlayer").string();
  const fs::path machine = "/var/lib/ostrel-player";
  std::error_code ec;
  if (fs::is_directory(machine, ec) ? ::access(machine.c_str(), W_OK) == 0 : makeDirs(machine).has_value())
    return machine.string();
  std::string state = getEnv("XDG_STATE_HOME");
  if (state.empty()) {
    std::string home = getEnv("HOME");
    state = home.empty() ? "/tmp" : (fs::path(home) / ".local" / "state").string();
  }
  return (fs::path(state) / "ostrel-player").string();
}

std::chrono::milliseconds systemUptime() {
  auto text = readFile("/proc/uptime");
  if (!text) return {};
  try {
    return std::chrono::milliseconds(static_cast<int64_t>(std::stod(*text) * 1000));
  } catch (const std::exception&) {
    return {};
  }
}

std::string findBrowser() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome-stable", "google-chrome", "microsoft-edge"}) {
    std::string p = lookPath(name);
    if (!p.empty()) return p;
  }
  return "chromium";
}

void tuneAllocator() {
#if defined(__GLIBC__)
  // glibc gives each thread that allocates its own arena and keeps what is
  // freed in it; and after a large block is freed it raises the size from
  // which blocks come straight from the system, so that later large replies
  // land in the heap and stay there. Two arenas, and a fixed threshold (which
  // also fixes the trim threshold), keep the footprint near what is in use.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024);
#endif
}

void keepAwake(SerialWorker& beside) {
  // X11 blanks the screen and powers it down by itself; switch both off.
  beside.post([] {
    if (getEnv("DISPLAY").empty() || lookPath("xset").empty()) {
      say("keep-awake: no X display or xset here; the screen may blank on its own");
      return;
    }
    // A hung X server costs this worker its limit, never the start.
    (void)runCmdOutput({"xset", "s", "off"}, std::chrono::seconds(5));
    (void)runCmdOutput({"xset", "-dpms"}, std::chrono::seconds(5));
  });
}

void ensureAutoStart() {
  std::string exe = executablePath();
  if (exe.empty()) return;
  std::string base = getEnv("XDG_CONFIG_HOME");
  if (base.empty()) {
    std::string home = getEnv("HOME");
    if (home.empty()) return;
    base = (fs::path(home) / ".config").string();
  }
  // An XDG autostart entry starts the player when the user's desktop session starts.
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Ostrel Player\n"
      "Comment=Digital signage player\n"
      "Exec=\"" + exe + "\"\n"
      "X-GNOME-Autostart-enabled=true\n"
      "Terminal=false\n";
  (void)writeFileAtomic(fs::path(base) / "autostart" / "ostrel-player.desktop", entry, 0644, true);
}

}  // namespace ostrel::platform
