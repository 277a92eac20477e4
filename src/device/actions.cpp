#include "device/actions.hpp"

#include "base/text.hpp"

namespace ostrel {

Json cameraJson(const Camera& c) {
  Json j = Json::object();
  if (!c.path.empty()) j["path"] = c.path;
  j["name"] = c.name;
  return j;
}

Result<std::string> cameraDetectSource(DeviceActions& actions, const std::string& name) {
  std::vector<Camera> cams = actions.listCameras();
  if (cams.empty()) return fail("no local camera " + quote(name));
  for (size_t i = 0; i < cams.size(); ++i) {
    if (cams[i].name == name) return std::to_string(i);
  }
  return std::string("0");
}

std::unique_ptr<DeviceActions> makeSystemActions(CommandRunner& runner, std::function<std::string()> ffmpeg) {
#ifdef _WIN32
  return makeWindowsActions(runner, std::move(ffmpeg));
#else
  return makeLinuxActions(runner, std::move(ffmpeg));
#endif
}

}  // namespace ostrel
