// The device actions on Windows: each one a tool run through the runner, so
// the same code runs against a recording runner in tests on any system.
#include <utility>

#include "base/text.hpp"
#include "device/actions.hpp"
#include "device/scripts_windows.hpp"
#include "platform/commands_windows.hpp"

namespace ostrel {

namespace {

class WindowsActions final : public DeviceActions {
public:
  WindowsActions(CommandRunner& runner, std::function<std::string()> ffmpeg)
      : runner_(runner), ffmpeg_(std::move(ffmpeg)) {}

  Result<void> reboot() override { return run(win::rebootArgs()); }

  Result<void> setVolume(int level) override { return run(win::powershellArgs(win::volumeScript(level))); }

  Result<void> setTimezone(const std::string& name) override {
    // A name outside the map goes through as given: Windows zone names may
    // be sent directly.
    std::string windowsName = name;
    const auto& zones = win::ianaToWindowsTZ();
    if (auto it = zones.find(name); it != zones.end()) windowsName = it->second;
    auto r = runner_.run(win::tzutilArgs(windowsName));
    if (!r) {
      return fail(Error::wrapWith("tzutil rejected " + quote(windowsName) + " (translated from " + quote(name) +
                                      "): " + r.error().message(),
                                  r.error()));
    }
    return {};
  }

  Result<void> syncTime() override { return run(win::w32tmArgs()); }

  Result<void> screenPower(bool on) override { return run(win::powershellArgs(win::screenPowerScript(on))); }

  Result<void> screenshot(const std::string& path) override {
    std::string ffmpeg = ffmpeg_ ? ffmpeg_() : std::string();
    if (!ffmpeg.empty()) return run(win::screenshotFfmpegArgs(ffmpeg, path));
    return run(win::powershellArgs(win::screenshotPowerShellScript(path)));
  }

  std::vector<Camera> listCameras() override {
    std::vector<Camera> cams;
    auto out = runner_.run(win::powershellArgs(win::cameraQueryScript()));
    if (!out) return cams;
    for (const auto& line : split(*out, "\n")) {
      std::string name = trimSpace(line);
      if (!name.empty()) cams.push_back(Camera{.path = {}, .name = std::move(name)});
    }
    return cams;
  }

  void killTree(long pid) override {
    // taskkill /F ends the process itself along with its tree.
    if (pid <= 0) return;
    (void)runner_.run(win::taskkillArgs(pid));
  }

  void killStaleFfmpeg() override { (void)runner_.run(win::powershellArgs(win::staleFfmpegScript())); }

  void killStaleDetector() override { (void)runner_.run(win::powershellArgs(win::staleDetectorScript())); }

private:
  Result<void> run(const std::vector<std::string>& args) {
    auto r = runner_.run(args);
    if (!r) return fail(r.error());
    return {};
  }

  CommandRunner& runner_;
  std::function<std::string()> ffmpeg_;
};

}  // namespace

std::unique_ptr<DeviceActions> makeWindowsActions(CommandRunner& runner, std::function<std::string()> ffmpeg) {
  return std::make_unique<WindowsActions>(runner, std::move(ffmpeg));
}

}  // namespace ostrel
