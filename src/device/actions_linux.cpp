// The device actions on Linux: systemd for reboot, time zone and network
// time (chrony where it is installed), the sound server through pactl, the
// X display through xset and ffmpeg, cameras from sysfs and process chores
// through /proc. Each action first makes sure it can act here; when it
// cannot, it fails with one line that says why rather than doing nothing.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/proc.hpp"
#include "base/text.hpp"
#include "device/actions.hpp"
#include "platform/processes.hpp"

namespace ostrel {

namespace {

namespace fs = std::filesystem;

// A tool's error as one line for a message.
std::string oneLine(const Error& e) { return clipText(e.message()); }

std::optional<long> parseNumber(std::string_view s) {
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Letters, digits and the separators of zone names ("America/Port-au-Prince",
// "Etc/GMT+5"); nothing that a tool could read as an option.
bool validZoneName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
           c == '+' || c == '-';
  });
}

// The arguments joined by spaces, for a search across them.
std::string joinedArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

class LinuxActions final : public DeviceActions {
public:
  LinuxActions(CommandRunner& runner, std::function<std::string()> ffmpeg, std::string display,
               LinuxSystemPaths paths)
      : runner_(runner), ffmpeg_(std::move(ffmpeg)), display_(std::move(display)), paths_(std::move(paths)) {}

  Result<void> reboot() override {
    if (!systemdRunning()) return fail("reboot: systemd is not running on this machine");
    if (!found("systemctl")) return fail("reboot: systemctl was not found");
    if (auto r = runner_.run({"systemctl", "reboot"}); !r) {
      return fail("reboot: systemctl reboot failed: " + oneLine(r.error()));
    }
    return {};
  }

  Result<void> setVolume(int level) override {
    level = std::clamp(level, 0, 100);
    if (!found("pactl")) return fail("volume: pactl was not found (it comes with pulseaudio-utils)");
    // PulseAudio, or PipeWire's PulseAudio interface: without one answering,
    // there is nothing to set.
    if (auto r = runner_.run({"pactl", "info"}); !r) {
      return fail("volume: no sound server is reachable (pactl info failed: " + oneLine(r.error()) + ")");
    }
    if (auto r = runner_.run({"pactl", "set-sink-volume", "@DEFAULT_SINK@", std::to_string(level) + "%"}); !r) {
      return fail("volume: pactl set-sink-volume failed: " + oneLine(r.error()));
    }
    return {};
  }

  Result<void> setTimezone(const std::string& name) override {
    if (!validZoneName(name)) {
      return fail("time zone: " + quote(clipText(name, 80)) +
                  " is not a time-zone name (letters, digits, \"/\", \"_\", \"+\" and \"-\" only, not starting "
                  "with \"-\")");
    }
    if (!systemdRunning()) return fail("time zone: systemd is not running on this machine (timedatectl needs it)");
    if (!found("timedatectl")) return fail("time zone: timedatectl was not found");
    if (auto r = runner_.run({"timedatectl", "set-timezone", name}); !r) {
      return fail("time zone: timedatectl rejected " + quote(name) + ": " + oneLine(r.error()));
    }
    return {};
  }

  Result<void> syncTime() override {
    // Where chrony keeps the time (it replaces systemd's own time service),
    // it steps the clock to what its servers say now.
    if (found("chronyc")) {
      if (auto r = runner_.run({"chronyc", "makestep"}); !r) {
        return fail("time sync: chronyc makestep failed: " + oneLine(r.error()));
      }
      return {};
    }
    if (!systemdRunning()) {
      return fail("time sync: no time service to ask here (chronyc was not found and systemd is not running)");
    }
    if (!found("timedatectl")) return fail("time sync: timedatectl was not found (nor chronyc)");
    // Switching network time off and on again restarts the time service,
    // which then asks its servers at once; switching it on alone would
    // change nothing while it is on already.
    if (auto r = runner_.run({"timedatectl", "set-ntp", "false"}); !r) {
      return fail("time sync: timedatectl set-ntp false failed: " + oneLine(r.error()));
    }
    if (auto r = runner_.run({"timedatectl", "set-ntp", "true"}); !r) {
      return fail("time sync: network time could not be switched back on (timedatectl set-ntp true failed: " +
                  oneLine(r.error()) + ")");
    }
    return {};
  }

  Result<void> screenPower(bool on) override {
    const std::string d = display();
    if (d.empty()) return fail("screen power: no X display is set (DISPLAY is empty)");
    if (!found("xset")) return fail("screen power: xset was not found (it comes with x11-xserver-utils)");
    // xset reports success for "dpms force" even where the server has no
    // DPMS (Xvfb), so its state report decides whether there is a switch.
    auto q = runner_.run({"xset", "-display", d, "q"});
    if (!q) {
      return fail("screen power: the X server on " + clipText(d, 80) + " cannot be reached (xset q failed: " +
                  oneLine(q.error()) + ")");
    }
    if (q->find("DPMS is ") == std::string::npos) {
      if (q->find("not capable of DPMS") != std::string::npos) {
        return fail("screen power: the display of the X server on " + clipText(d, 80) + " is not capable of DPMS");
      }
      return fail("screen power: the X server on " + clipText(d, 80) + " has no DPMS extension");
    }
    const std::string state = on ? "on" : "off";
    if (auto r = runner_.run({"xset", "-display", d, "dpms", "force", state}); !r) {
      return fail("screen power: xset dpms force " + state + " failed: " + oneLine(r.error()));
    }
    if (on) {
      // "force" switches the server's power saving on as a side effect; the
      // kiosk runs with it off, or the screen would go dark again by itself.
      if (auto r = runner_.run({"xset", "-display", d, "-dpms"}); !r) {
        return fail("screen power: xset -dpms failed: " + oneLine(r.error()));
      }
    }
    return {};
  }

  Result<void> screenshot(const std::string& path) override {
    const std::string ff = ffmpeg_ ? ffmpeg_() : std::string();
    if (ff.empty()) return fail("screenshot: ffmpeg was not found");
    const std::string d = display();
    if (d.empty()) return fail("screenshot: no X display is set (DISPLAY is empty)");
    // One frame of the whole screen, JPEG quality level 4 of ffmpeg's scale.
    if (auto r = runner_.run({ff, "-y", "-loglevel", "error", "-f", "x11grab", "-i", d, "-frames:v", "1", "-q:v", "4",
                              "-update", "1", path});
        !r) {
      return fail("screenshot: ffmpeg could not capture the X display " + clipText(d, 80) + ": " +
                  oneLine(r.error()));
    }
    return {};
  }

  std::vector<Camera> listCameras() override {
    std::vector<std::pair<long, Camera>> nodes;
    std::error_code ec;
    const fs::path dir = fs::path(paths_.sysRoot) / "class" / "video4linux";
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string node = it->path().filename().string();
      if (!startsWith(node, "video")) continue;
      auto n = parseNumber(std::string_view(node).substr(5));
      if (!n || *n < 0) continue;
      std::ifstream in(it->path() / "name");
      if (!in) continue;
      std::ostringstream ss;
      ss << in.rdbuf();
      std::string name = trimSpace(ss.str());
      if (name.empty()) name = node;
      nodes.push_back({*n, Camera{"/dev/" + node, std::move(name)}});
    }
    std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Camera> out;
    for (auto& [n, cam] : nodes) out.push_back(std::move(cam));
    return out;
  }

  void killTree(long pid) override {
    // 0 and negative numbers would signal whole process groups, 1 is init.
    if (pid <= 1) return;
    // Each process found is stopped before the next look, so none of them
    // can start children that the look would miss; then all are killed.
    std::set<long> tree{pid};
    std::set<long> stopped;
    for (int round = 0; round < 16; ++round) {
      for (long p : tree) {
        if (stopped.insert(p).second) ::kill(static_cast<pid_t>(p), SIGSTOP);
      }
      const std::vector<platform::ProcessInfo> procs = platform::listProcesses(paths_.procRoot);
      bool grew = false;
      for (bool changed = true; changed;) {
        changed = false;
        for (const auto& e : procs) {
          if (tree.contains(e.ppid) && tree.insert(e.pid).second) changed = grew = true;
        }
      }
      if (!grew) break;
    }
    for (long p : tree) ::kill(static_cast<pid_t>(p), SIGKILL);
  }

  void killStaleFfmpeg() override {
    // An ffmpeg reading a camera through Video4Linux2 ("-f v4l2", or its
    // long name).
    killWhere([](const platform::ProcessInfo& e, const std::string& cmdline) {
      return e.comm == "ffmpeg" &&
             (cmdline.find("v4l2") != std::string::npos || cmdline.find("video4linux2") != std::string::npos);
    });
  }

  void killStaleDetector() override {
    killWhere([](const platform::ProcessInfo& e, const std::string& cmdline) {
      return cmdline.find("detect.py") != std::string::npos || e.comm == "ostrel-detector";
    });
  }

private:
  bool found(const std::string& tool) const {
    return !(paths_.findProgram ? paths_.findProgram(tool) : lookPath(tool)).empty();
  }

  bool systemdRunning() const {
    std::error_code ec;
    return fs::is_directory(fs::path(paths_.runRoot) / "systemd" / "system", ec);
  }

  std::string display() const {
    if (!display_.empty()) return display_;
    const char* d = std::getenv("DISPLAY");
    return d != nullptr ? d : "";
  }

  template <class Pred>
  void killWhere(Pred pred) {
    const long self = static_cast<long>(::getpid());
    for (const auto& e : platform::listProcesses(paths_.procRoot, {.cmdline = true})) {
      if (e.pid != self && pred(e, joinedArgs(e.cmdline))) ::kill(static_cast<pid_t>(e.pid), SIGKILL);
    }
  }

  CommandRunner& runner_;
  std::function<std::string()> ffmpeg_;
  std::string display_;
  LinuxSystemPaths paths_;
};

}  // namespace

std::unique_ptr<DeviceActions> makeLinuxActionsAt(CommandRunner& runner, std::function<std::string()> ffmpeg,
                                                  std::string display, LinuxSystemPaths paths) {
  return std::make_unique<LinuxActions>(runner, std::move(ffmpeg), std::move(display), std::move(paths));
}

std::unique_ptr<DeviceActions> makeLinuxActions(CommandRunner& runner, std::function<std::string()> ffmpeg,
                                                std::string display) {
  return makeLinuxActionsAt(runner, std::move(ffmpeg), std::move(display), LinuxSystemPaths{});
}

}  // namespace ostrel
