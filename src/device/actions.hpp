#pragma once
// What a remote command may do to the machine: reboot, volume, time zone,
// clock sync, screen power, a screenshot, the camera list, and the chores of
// clearing away processes an earlier run left behind. Every action runs its
// tool through a CommandRunner, so tests see each argument list exactly.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/command_runner.hpp"

namespace ostrel {

// One local camera as listed for the service.
struct Camera {
  std::string path;  // device path; "path" is left out of the JSON when empty
  std::string name;
};
Json cameraJson(const Camera& c);

class DeviceActions {
public:
  virtual ~DeviceActions() = default;
  virtual Result<void> reboot() = 0;
  // level is clamped to 0..100.
  virtual Result<void> setVolume(int level) = 0;
  virtual Result<void> setTimezone(const std::string& name) = 0;
  virtual Result<void> syncTime() = 0;
  virtual Result<void> screenPower(bool on) = 0;
  // One JPEG of the whole screen into path (named *.jpg by the caller).
  virtual Result<void> screenshot(const std::string& path) = 0;
  // Empty on any failure.
  virtual std::vector<Camera> listCameras() = 0;
  // Stops a started child and every process below it; errors are ignored
  // (it may be gone already).
  virtual void killTree(long pid) = 0;
  // Results are ignored: what is gone is gone.
  virtual void killStaleFfmpeg() = 0;
  virtual void killStaleDetector() = 0;
};

// The source index of the camera named name for the detector: the position
// of the first exact match, "0" when none matches but cameras exist, and
// "no local camera %q" when there are none.
Result<std::string> cameraDetectSource(DeviceActions& actions, const std::string& name);

// The actions of the system the player runs on. ffmpeg: the lookup of the
// ffmpeg executable ("" when none), asked afresh on every screenshot.
std::unique_ptr<DeviceActions> makeWindowsActions(CommandRunner& runner, std::function<std::string()> ffmpeg);
// display: the X display the kiosk shows on (":0" style); "" means $DISPLAY.
std::unique_ptr<DeviceActions> makeLinuxActions(CommandRunner& runner, std::function<std::string()> ffmpeg,
                                                std::string display = {});
// Where the Linux actions look, replaceable for tests: the kernel's folders,
// the folder where systemd marks a system it booted (run/systemd/system),
// and the lookup of a tool on the search path (empty: lookPath).
struct LinuxSystemPaths {
  std::string sysRoot = "/sys";
  std::string procRoot = "/proc";
  std::string runRoot = "/run";
  std::function<std::string(const std::string&)> findProgram;
};
std::unique_ptr<DeviceActions> makeLinuxActionsAt(CommandRunner& runner, std::function<std::string()> ffmpeg,
                                                  std::string display, LinuxSystemPaths paths);
std::unique_ptr<DeviceActions> makeSystemActions(CommandRunner& runner, std::function<std::string()> ffmpeg);

}  // namespace ostrel
