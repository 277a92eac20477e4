#include "api/websocket.hpp"

#include "base/text.hpp"

namespace ostrel {

std::string wsURLFromAPI(std::string_view apiBaseURL, std::string_view path) {
  std::string url;
  if (startsWith(apiBaseURL, "https://")) {
    url = "wss://" + std::string(apiBaseURL.substr(8));
  } else if (startsWith(apiBaseURL, "http://")) {
    url = "ws://" + std::string(apiBaseURL.substr(7));
  } else {
    url = std::string(apiBaseURL);
  }
  url = trimTrailingSlashes(url);
  url += path;
  return url;
}

Result<std::string> previewFrame(std::string_view cameraId, std::string_view jpeg) {
  if (cameraId.size() > kMaxPreviewCameraId)
    return fail("camera id of " + std::to_string(cameraId.size()) + " bytes is too long for a preview frame");
  std::string frame;
  frame.reserve(2 + cameraId.size() + jpeg.size());
  frame.push_back(static_cast<char>((cameraId.size() >> 8) & 0xFF));
  frame.push_back(static_cast<char>(cameraId.size() & 0xFF));
  frame.append(cameraId);
  frame.append(jpeg);
  return frame;
}

}  // namespace ostrel
