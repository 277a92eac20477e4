#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/proc.hpp"
#include "device/actions.hpp"
#include "support/fake_runner.hpp"
#include "support/kiosk_fixture.hpp"
#include "support/process.hpp"
#include "support/pulse_server.hpp"

using namespace ostrel;
namespace fs = std::filesystem;
namespace t = ostrel::testing;
using Calls = std::vector<std::vector<std::string>>;

namespace {

// What xset q prints about power saving on a server that has it.
constexpr const char* kXsetWithDpms =
    "Screen Saver:\n  prefer blanking:  yes    allow exposures:  yes\n  timeout:  0    cycle:  600\n"
    "DPMS (Energy Star):\n  Standby: 600    Suspend: 600    Off: 600\n  DPMS is Disabled\n";
constexpr const char* kXsetWithoutDpms = "DPMS (Energy Star):\n  Server does not have the DPMS Extension\n";

// A machine made up in a folder: which tools exist, whether systemd runs,
// and the sysfs the cameras are read from.
class FakeMachine {
public:
  FakeMachine() : dir_("linux-actions") {
    fs::create_directories(dir_.path() / "run");
    fs::create_directories(dir_.path() / "sys");
    setSystemd(true);
  }

  void setSystemd(bool on) {
    if (on) fs::create_directories(dir_.path() / "run" / "systemd" / "system");
    else fs::remove_all(dir_.path() / "run" / "systemd");
  }

  std::unique_ptr<DeviceActions> actions(std::string display = ":7") {
    LinuxSystemPaths p;
    p.sysRoot = (dir_.path() / "sys").string();
    p.procRoot = "/proc";
    p.runRoot = (dir_.path() / "run").string();
    p.findProgram = [this](const std::string& name) { return tools.contains(name) ? "/usr/bin/" + name : ""; };
    return makeLinuxActionsAt(runner, [this] { return ffmpeg; }, std::move(display), p);
  }

  const fs::path& path() const { return dir_.path(); }

  t::FakeRunner runner;
  std::set<std::string> tools{"systemctl", "pactl", "timedatectl", "xset"};
  std::string ffmpeg = "/opt/ff/ffmpeg";

private:
  t::TempDir dir_;
};

// Sets an environment variable for one test and puts the old value back.
class EnvVar {
public:
  EnvVar(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) t::setEnv(name_, *value);
    else t::unsetEnv(name_);
  }
  ~EnvVar() {
    if (old_) t::setEnv(name_, *old_);
    else t::unsetEnv(name_);
  }

private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string errorOf(const Result<void>& r) { return r ? std::string("(success)") : r.error().message(); }

}  // namespace

TEST(LinuxActions, EachActionRunsExactlyTheseCommands) {
  struct Case {
    const char* what;
    std::function<void(FakeMachine&)> setup;
    std::function<Result<void>(DeviceActions&)> act;
    Calls want;
  };
  const std::vector<std::string> xsetQ = {"xset", "-display", ":7", "q"};
  auto withDpms = [](FakeMachine& m) { m.runner.answers["xset -display :7 q"] = std::string(kXsetWithDpms); };
  auto noChrony = [](FakeMachine&) {};
  auto chrony = [](FakeMachine& m) { m.tools.insert("chronyc"); };
  const std::vector<Case> cases = {
      {"reboot", noChrony, [](DeviceActions& a) { return a.reboot(); }, {{"systemctl", "reboot"}}},
      {"volume 37", noChrony, [](DeviceActions& a) { return a.setVolume(37); },
       {{"pactl", "info"}, {"pactl", "set-sink-volume", "@DEFAULT_SINK@", "37%"}}},
      {"volume 150 is full", noChrony, [](DeviceActions& a) { return a.setVolume(150); },
       {{"pactl", "info"}, {"pactl", "set-sink-volume", "@DEFAULT_SINK@", "100%"}}},
      {"volume -5 is silent", noChrony, [](DeviceActions& a) { return a.setVolume(-5); },
       {{"pactl", "info"}, {"pactl", "set-sink-volume", "@DEFAULT_SINK@", "0%"}}},
      {"time zone", noChrony, [](DeviceActions& a) { return a.setTimezone("Europe/Berlin"); },
       {{"timedatectl", "set-timezone", "Europe/Berlin"}}},
      {"time zone with the other allowed characters", noChrony,
       [](DeviceActions& a) { return a.setTimezone("America/Port-au-Prince"); },
       {{"timedatectl", "set-timezone", "America/Port-au-Prince"}}},
      {"time zone Etc/GMT+5", noChrony, [](DeviceActions& a) { return a.setTimezone("Etc/GMT+5"); },
       {{"timedatectl", "set-timezone", "Etc/GMT+5"}}},
      {"time sync through chrony", chrony, [](DeviceActions& a) { return a.syncTime(); }, {{"chronyc", "makestep"}}},
      {"time sync through systemd", noChrony, [](DeviceActions& a) { return a.syncTime(); },
       {{"timedatectl", "set-ntp", "false"}, {"timedatectl", "set-ntp", "true"}}},
      {"screen off", withDpms, [](DeviceActions& a) { return a.screenPower(false); },
       {xsetQ, {"xset", "-display", ":7", "dpms", "force", "off"}}},
      {"screen on, power saving off again", withDpms, [](DeviceActions& a) { return a.screenPower(true); },
       {xsetQ, {"xset", "-display", ":7", "dpms", "force", "on"}, {"xset", "-display", ":7", "-dpms"}}},
      {"screenshot", noChrony, [](DeviceActions& a) { return a.screenshot("/var/shots/screen 1.jpg"); },
       {{"/opt/ff/ffmpeg", "-y", "-loglevel", "error", "-f", "x11grab", "-i", ":7", "-frames:v", "1", "-q:v", "4",
         "-update", "1", "/var/shots/screen 1.jpg"}}},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    c.setup(m);
    auto a = m.actions();
    auto r = c.act(*a);
    EXPECT_TRUE(r) << c.what << ": " << errorOf(r);
    EXPECT_EQ(m.runner.calls, c.want) << c.what;
  }
}

TEST(LinuxActions, SaysInOneLineWhenItCannotAct) {
  struct Case {
    const char* what;
    std::function<void(FakeMachine&)> setup;
    std::function<Result<void>(DeviceActions&)> act;
    std::string want;
    Calls ran;
  };
  auto noSystemd = [](FakeMachine& m) { m.setSystemd(false); };
  auto without = [](std::string tool) { return [tool](FakeMachine& m) { m.tools.erase(tool); }; };
  auto nothing = [](FakeMachine&) {};
  const std::string badZone =
      " is not a time-zone name (letters, digits, \"/\", \"_\", \"+\" and \"-\" only, not starting with \"-\")";
  const std::vector<std::string> xsetQ = {"xset", "-display", ":7", "q"};
  const std::vector<Case> cases = {
      {"reboot without systemd", noSystemd, [](DeviceActions& a) { return a.reboot(); },
       "reboot: systemd is not running on this machine", {}},
      {"reboot without systemctl", without("systemctl"), [](DeviceActions& a) { return a.reboot(); },
       "reboot: systemctl was not found", {}},
      {"volume without pactl", without("pactl"), [](DeviceActions& a) { return a.setVolume(50); },
       "volume: pactl was not found (it comes with pulseaudio-utils)", {}},
      {"volume without a sound server",
       [](FakeMachine& m) {
         m.runner.answers["pactl info"] = std::unexpected(
             Error("exit status 1: Connection failure: Connection refused\npa_context_connect() failed: Connection "
                   "refused"));
       },
       [](DeviceActions& a) { return a.setVolume(50); },
       "volume: no sound server is reachable (pactl info failed: exit status 1: Connection failure: Connection "
       "refused pa_context_connect() failed: Connection refused)",
       {{"pactl", "info"}}},
      {"time zone that reads as an option", nothing, [](DeviceActions& a) { return a.setTimezone("-h"); },
       "time zone: \"-h\"" + badZone, {}},
      {"time zone with a space", nothing, [](DeviceActions& a) { return a.setTimezone("W. Europe Standard Time"); },
       "time zone: \"W. Europe Standard Time\"" + badZone, {}},
      {"time zone climbing folders", nothing, [](DeviceActions& a) { return a.setTimezone("../../etc/passwd"); },
       "time zone: \"../../etc/passwd\"" + badZone, {}},
      {"time zone with a line feed", nothing, [](DeviceActions& a) { return a.setTimezone("UTC\nEurope/Paris"); },
       "time zone: \"UTC Europe/Paris\"" + badZone, {}},  // control characters shown as spaces
      {"empty time zone", nothing, [](DeviceActions& a) { return a.setTimezone(""); }, "time zone: \"\"" + badZone,
       {}},
      {"time zone without systemd", noSystemd, [](DeviceActions& a) { return a.setTimezone("UTC"); },
       "time zone: systemd is not running on this machine (timedatectl needs it)", {}},
      {"time zone without timedatectl", without("timedatectl"),
       [](DeviceActions& a) { return a.setTimezone("UTC"); }, "time zone: timedatectl was not found", {}},
      {"time sync without chrony or systemd", noSystemd, [](DeviceActions& a) { return a.syncTime(); },
       "time sync: no time service to ask here (chronyc was not found and systemd is not running)", {}},
      {"time sync without chrony or timedatectl", without("timedatectl"),
       [](DeviceActions& a) { return a.syncTime(); }, "time sync: timedatectl was not found (nor chronyc)", {}},
      {"screen power without xset", without("xset"), [](DeviceActions& a) { return a.screenPower(false); },
       "screen power: xset was not found (it comes with x11-xserver-utils)", {}},
      {"screen power on a server without DPMS",
       [](FakeMachine& m) { m.runner.answers["xset -display :7 q"] = std::string(kXsetWithoutDpms); },
       [](DeviceActions& a) { return a.screenPower(false); },
       "screen power: the X server on :7 has no DPMS extension", {xsetQ}},
      {"screen power on a display not capable of DPMS",
       [](FakeMachine& m) {
         m.runner.answers["xset -display :7 q"] =
             std::string("DPMS (Energy Star):\n  Display is not capable of DPMS\n");
       },
       [](DeviceActions& a) { return a.screenPower(true); },
       "screen power: the display of the X server on :7 is not capable of DPMS", {xsetQ}},
      {"screen power with the X server gone",
       [](FakeMachine& m) {
         m.runner.answers["xset -display :7 q"] = std::unexpected(Error("exit status 1: xset:  unable to open display \":7\""));
       },
       [](DeviceActions& a) { return a.screenPower(true); },
       "screen power: the X server on :7 cannot be reached (xset q failed: exit status 1: xset:  unable to open "
       "display \":7\")",
       {xsetQ}},
      {"screenshot without ffmpeg", [](FakeMachine& m) { m.ffmpeg.clear(); },
       [](DeviceActions& a) { return a.screenshot("/tmp/s.jpg"); }, "screenshot: ffmpeg was not found", {}},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    c.setup(m);
    auto a = m.actions();
    auto r = c.act(*a);
    EXPECT_EQ(errorOf(r), c.want) << c.what;
    EXPECT_EQ(m.runner.calls, c.ran) << c.what;
  }

  // A name far too long is refused, and quoted short.
  FakeMachine m;
  const std::string msg = errorOf(m.actions()->setTimezone(std::string(100000, 'A')));
  EXPECT_TRUE(msg.starts_with("time zone: \"AAAA")) << msg;
  EXPECT_LT(msg.size(), 300u) << msg;
  EXPECT_TRUE(m.runner.calls.empty());
}

TEST(LinuxActions, ToolErrorsComeBackAsOneLine) {
  FakeMachine m;
  m.tools.insert("chronyc");
  m.runner.answers["timedatectl set-timezone Mars/Olympus"] =
      std::unexpected(Error("exit status 1: Failed to set time zone: Invalid or unknown time zone"));
  m.runner.answers["chronyc makestep"] = std::unexpected(Error("exit status 1: 506 Cannot talk to daemon"));
  m.runner.answers["pactl set-sink-volume @DEFAULT_SINK@ 50%"] =
      std::unexpected(Error("exit status 1: Failure: No such entity"));
  m.runner.answers["systemctl reboot"] =
      std::unexpected(Error("exit status 1: Failed to reboot system via logind:\nAccess denied"));
  auto a = m.actions();
  EXPECT_EQ(errorOf(a->setTimezone("Mars/Olympus")),
            "time zone: timedatectl rejected \"Mars/Olympus\": exit status 1: Failed to set time zone: Invalid or "
            "unknown time zone");
  EXPECT_EQ(errorOf(a->syncTime()), "time sync: chronyc makestep failed: exit status 1: 506 Cannot talk to daemon");
  EXPECT_EQ(errorOf(a->setVolume(50)), "volume: pactl set-sink-volume failed: exit status 1: Failure: No such entity");
  EXPECT_EQ(errorOf(a->reboot()),
            "reboot: systemctl reboot failed: exit status 1: Failed to reboot system via logind: Access denied");

  // Network time switched off but not on again is said plainly.
  FakeMachine n;
  n.runner.answers["timedatectl set-ntp true"] = std::unexpected(Error("exit status 1: NTP not supported"));
  EXPECT_EQ(errorOf(n.actions()->syncTime()),
            "time sync: network time could not be switched back on (timedatectl set-ntp true failed: exit status 1: "
            "NTP not supported)");
}

TEST(LinuxActions, WithoutADisplayOfItsOwnTheEnvironmentsDisplayAtCallTime) {
  FakeMachine m;
  m.runner.answers["xset -display :42 q"] = std::string(kXsetWithDpms);
  auto a = m.actions("");
  {
    EnvVar env("DISPLAY", std::nullopt);
    EXPECT_EQ(errorOf(a->screenshot("/tmp/s.jpg")), "screenshot: no X display is set (DISPLAY is empty)");
    EXPECT_EQ(errorOf(a->screenPower(false)), "screen power: no X display is set (DISPLAY is empty)");
    EXPECT_TRUE(m.runner.calls.empty());
  }
  EnvVar env("DISPLAY", ":42");
  ASSERT_TRUE(a->screenshot("/tmp/s.jpg"));
  ASSERT_TRUE(a->screenPower(false));
  ASSERT_EQ(m.runner.calls.size(), 3u);
  EXPECT_EQ(m.runner.calls[0][7], ":42");
  EXPECT_EQ(m.runner.calls[2], (std::vector<std::string>{"xset", "-display", ":42", "dpms", "force", "off"}));
}

TEST(LinuxActions, CamerasFromSysfsInDeviceOrder) {
  FakeMachine m;
  auto a = m.actions();
  EXPECT_TRUE(a->listCameras().empty());  // no video4linux folder at all

  const fs::path v4l = m.path() / "sys" / "class" / "video4linux";
  t::writeText(v4l / "video10" / "name", "USB Capture HDMI\n");
  t::writeText(v4l / "video2" / "name", "Integrated Camera: Integrated I\n");
  t::writeText(v4l / "video0" / "name", "  HD Pro Webcam C920\n");
  t::writeText(v4l / "video1" / "name", "HD Pro Webcam C920\n");
  t::writeText(v4l / "v4l-subdev0" / "name", "imx219 10-0010\n");  // not a video node
  t::writeText(v4l / "videoX" / "name", "odd\n");
  fs::create_directories(v4l / "video3");  // no name: left out

  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : a->listCameras()) got.emplace_back(c.path, c.name);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"/dev/video0", "HD Pro Webcam C920"},
                     {"/dev/video1", "HD Pro Webcam C920"},
                     {"/dev/video2", "Integrated Camera: Integrated I"},
                     {"/dev/video10", "USB Capture HDMI"},
                 }));
  // Two nodes of one camera share its name; the detector gets the first.
  EXPECT_EQ(cameraDetectSource(*a, "HD Pro Webcam C920"), std::string("0"));
  EXPECT_EQ(cameraDetectSource(*a, "USB Capture HDMI"), std::string("3"));
  EXPECT_TRUE(m.runner.calls.empty());
}

TEST(LinuxActions, RebootAndTimeZoneAskTheRealSystemdFolder) {
  // The real /run, but a runner that never runs anything.
  t::FakeRunner runner;
  auto a = makeLinuxActions(runner, [] { return std::string(); }, ":7");
  std::error_code ec;
  if (fs::is_directory("/run/systemd/system", ec)) {
    EXPECT_TRUE(a->reboot());
    EXPECT_EQ(runner.calls, (Calls{{"systemctl", "reboot"}}));
  } else {
    EXPECT_EQ(errorOf(a->reboot()), "reboot: systemd is not running on this machine");
    EXPECT_EQ(errorOf(a->setTimezone("UTC")),
              "time zone: systemd is not running on this machine (timedatectl needs it)");
    EXPECT_TRUE(runner.calls.empty());
  }
}

TEST(LinuxActionsReal, VolumeOnARealSoundServer) {
  ASSERT_TRUE(t::PulseServer::installed()) << "needs pulseaudio and pulseaudio-utils (scripts/setup.sh installs them)";
  t::TempDir dir("pulse");
  t::PulseServer pulse(dir.path());
  ASSERT_TRUE(pulse.waitReady()) << pulse.log();
  EnvVar env("PULSE_SERVER", pulse.server());
  t::FakeRunner runner;
  runner.passTo = &systemRunner();
  auto a = makeLinuxActions(runner, [] { return std::string(); }, ":7");

  // "Volume: front-left: 24248 /  37% / -25.91 dB,   front-right: 24248 /  37% / -25.91 dB"
  for (auto [level, shown] : {std::pair{37, " 37%"}, std::pair{150, "100%"}, std::pair{-5, "  0%"}}) {
    ASSERT_TRUE(a->setVolume(level)) << level;
    const std::string v = pulse.sinkVolume();
    const std::string part = std::string("/ ") + shown + " /";
    const size_t first = v.find(part);
    EXPECT_NE(first, std::string::npos) << level << ": " << v;
    EXPECT_NE(v.rfind(part), first) << "both channels: " << v;
  }
  EXPECT_EQ(runner.calls.size(), 6u);

  pulse.stop();
  auto r = a->setVolume(50);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("volume: no sound server is reachable (pactl info failed: exit status 1: "))
      << r.error().message();
  EXPECT_EQ(r.error().message().find('\n'), std::string::npos);
  EXPECT_EQ(runner.calls.back(), (std::vector<std::string>{"pactl", "info"}));
}

TEST(LinuxActionsReal, ScreenshotAndScreenPowerOnXvfb) {
  const std::string ffmpeg = lookPath("ffmpeg");
  ASSERT_NE(ffmpeg, "") << "needs ffmpeg";
  t::TempDir dir("x11grab");
  t::VirtualDisplay x(dir.path(), 800, 600);
  ASSERT_TRUE(x.started()) << "Xvfb did not start";
  t::FakeRunner runner;
  runner.passTo = &systemRunner();
  auto a = makeLinuxActions(runner, [&] { return ffmpeg; }, x.name());

  // One JPEG of the whole screen.
  const fs::path shot = dir.path() / "screen.jpg";
  ASSERT_TRUE(a->screenshot(shot.string()));
  const std::string jpeg = t::readAll(shot);
  ASSERT_GT(jpeg.size(), 2u);
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  const int rc = tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()),
                                     static_cast<unsigned long>(jpeg.size()), &w, &h, &subsamp, &colorspace);
  tjDestroy(tj);
  ASSERT_EQ(rc, 0) << "not a JPEG";
  EXPECT_EQ(w, 800);
  EXPECT_EQ(h, 600);

  // Debian's Xvfb has no DPMS, and xset would report success all the same:
  // the action says so instead, after asking, and switches nothing.
  runner.calls.clear();
  for (bool on : {false, true}) {
    EXPECT_EQ(errorOf(a->screenPower(on)), "screen power: the X server on " + x.name() + " has no DPMS extension");
  }
  const std::vector<std::string> q = {"xset", "-display", x.name(), "q"};
  EXPECT_EQ(runner.calls, (Calls{q, q}));
}

TEST(LinuxActionsReal, ScreenshotOfADisplayWithNoServer) {
  const std::string ffmpeg = lookPath("ffmpeg");
  ASSERT_NE(ffmpeg, "") << "needs ffmpeg";
  t::TempDir dir("x11grab-none");
  auto a = makeLinuxActions(systemRunner(), [&] { return ffmpeg; }, ":59998");
  auto r = a->screenshot((dir.path() / "s.jpg").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("screenshot: ffmpeg could not capture the X display :59998: exit status 1"))
      << r.error().message();
  EXPECT_FALSE(fs::exists(dir.path() / "s.jpg"));
}

namespace {

// A shell script that waits for ever without a child of its own, named as
// the program it stands in for (the kernel names the process after it).
fs::path waitingScript(const fs::path& dir, const std::string& name) {
  const fs::path fifo = dir / ".block";
  if (!fs::exists(fifo)) ::mkfifo(fifo.c_str(), 0600);
  const fs::path p = dir / name;
  t::writeText(p, "#!/bin/sh\nexec 3<>'" + fifo.string() + "'\nread x <&3\n", fs::perms::owner_all);
  return p;
}

// Gone, or a zombie that only its parent has yet to collect.
bool gone(long pid) {
  const std::string stat = t::readAll("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::vector<long> childrenOf(long parent) {
  std::vector<long> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string stat = t::readAll(e.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    long pid = 0, ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str(), "%ld", &pid) != 1) continue;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == parent) out.push_back(pid);
  }
  return out;
}

// A /proc of the test's own that describes real child processes of this
// test under the names the chores look for. The chores then signal exactly
// those children; no process of the machine carries such a name, so players
// started by other tests at the same time (which clear stale processes
// machine-wide) never touch this test's processes, nor this one theirs.
class FakeProc {
public:
  explicit FakeProc(fs::path root) : root_(std::move(root)) {}
  void add(long pid, const std::string& comm, const std::vector<std::string>& args) {
    const fs::path d = root_ / std::to_string(pid);
    std::string cmdline;
    for (const auto& a : args) cmdline += a + '\0';
    t::writeText(d / "stat", std::to_string(pid) + " (" + comm + ") S " + std::to_string(::getpid()) + " 1 1 0 -1\n");
    t::writeText(d / "cmdline", cmdline);
  }
  std::string root() const { return root_.string(); }

private:
  fs::path root_;
};

}  // namespace

TEST(LinuxActionsReal, StaleCameraFfmpegAndDetectorsAreStopped) {
  t::TempDir dir("stale");
  const auto env = t::baseEnv({});
  std::vector<std::unique_ptr<t::ChildProcess>> kids;
  // Written once: a shell reads its script as it goes.
  const std::string waiter = waitingScript(dir.path(), "waiter").string();
  auto spawn = [&] {
    kids.push_back(std::make_unique<t::ChildProcess>(std::vector<std::string>{waiter}, env, dir.path()));
    return kids.back().get();
  };
  t::ChildProcess* camera = spawn();
  t::ChildProcess* cameraLongName = spawn();
  t::ChildProcess* screen = spawn();
  t::ChildProcess* detector = spawn();
  t::ChildProcess* script = spawn();
  t::ChildProcess* bystander = spawn();
  FakeProc proc(dir.path() / "proc");
  proc.add(camera->pid(), "ffmpeg", {"/usr/bin/ffmpeg", "-f", "v4l2", "-i", "/dev/video0", "-f", "mjpeg", "-"});
  proc.add(cameraLongName->pid(), "ffmpeg", {"ffmpeg", "-f", "video4linux2", "-i", "/dev/video1", "out.mp4"});
  proc.add(screen->pid(), "ffmpeg", {"ffmpeg", "-f", "x11grab", "-i", ":0", "out.mp4"});
  proc.add(detector->pid(), "ostrel-detector", {"/opt/ostrel/bin/ostrel-detector", "--source", "0"});
  proc.add(script->pid(), "python3", {"python3", "/opt/vision/detect.py"});
  proc.add(bystander->pid(), "detector-not", {"detector-not", "--v4l2"});
  // This very process looks like a detector too, and stays.
  proc.add(::getpid(), "ostrel-detector", {"ostrel-detector"});

  t::FakeRunner runner;
  runner.passTo = &systemRunner();
  LinuxSystemPaths paths;
  paths.procRoot = proc.root();
  auto a = makeLinuxActionsAt(runner, [] { return std::string(); }, ":7", paths);
  a->killStaleFfmpeg();
  EXPECT_EQ(camera->waitExit(std::chrono::seconds(30)), -SIGKILL);
  EXPECT_EQ(cameraLongName->waitExit(std::chrono::seconds(30)), -SIGKILL);
  EXPECT_FALSE(screen->waitExit(std::chrono::milliseconds(0))) << "an ffmpeg that reads no camera was stopped";
  EXPECT_FALSE(detector->waitExit(std::chrono::milliseconds(0)));

  a->killStaleDetector();
  EXPECT_EQ(detector->waitExit(std::chrono::seconds(30)), -SIGKILL);
  EXPECT_EQ(script->waitExit(std::chrono::seconds(30)), -SIGKILL);
  EXPECT_FALSE(screen->waitExit(std::chrono::milliseconds(0)));
  EXPECT_FALSE(bystander->waitExit(std::chrono::milliseconds(0))) << "stopped although neither detector nor camera";
  EXPECT_TRUE(runner.calls.empty()) << "no tool is needed to find processes";
}

TEST(LinuxActionsReal, KillTreeStopsTheProcessAndEverythingBelowIt) {
  t::TempDir dir("tree");
  t::ChildProcess root({"/bin/sh", "-c", "sleep 300 & sleep 300 & sh -c 'sleep 300; true' & wait"}, t::baseEnv({}),
                       dir.path());
  t::ChildProcess other({"/bin/sh", "-c", "sleep 300"}, t::baseEnv({}), dir.path());
  std::vector<long> below;
  // Three children, one of which has a child of its own.
  ASSERT_TRUE(t::eventually([&] {
    below = childrenOf(root.pid());
    std::vector<long> grand;
    for (long c : below) {
      for (long g : childrenOf(c)) grand.push_back(g);
    }
    if (below.size() != 3 || grand.size() != 1) return false;
    below.insert(below.end(), grand.begin(), grand.end());
    return true;
  }));

  auto a = makeLinuxActions(systemRunner(), [] { return std::string(); }, ":7");
  a->killTree(root.pid());
  EXPECT_EQ(root.waitExit(std::chrono::seconds(30)), -SIGKILL);
  for (long pid : below) EXPECT_TRUE(t::eventually([&] { return gone(pid); })) << pid;
  EXPECT_FALSE(other.waitExit(std::chrono::milliseconds(0))) << "a process outside the tree was stopped";

  // A process already gone is no error.
  a->killTree(root.pid());
}
