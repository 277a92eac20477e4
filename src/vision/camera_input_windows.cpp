// ffmpeg's input for a local camera on Windows: DirectShow, by the camera's
// friendly name.
#include "vision/camera_capture.hpp"

namespace ostrel::vision {

std::vector<std::string> dshowInputArgs(const std::string& deviceName) {
  return {"-f", "dshow", "-i", "video=" + deviceName};
}

}  // namespace ostrel::vision
