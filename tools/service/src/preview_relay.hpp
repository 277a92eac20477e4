#pragma once
// The camera previews' relay. Each device keeps one producer socket open:
// it registers the cameras it can stream and streams a camera while the
// relay asks for it. Operators (one-time ticket) open a preview socket for
// one device and watch or unwatch its cameras; the relay counts the watchers
// of each camera and asks the producer to start a camera when its first
// watcher comes and to stop when its last one goes, and again after the
// producer reconnects. Frames go to the operators of that device that watch
// that camera, as the producer sent them.
//
// A frame: 2 bytes, the camera id's length (big-endian), the id, the JPEG.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"

namespace ostrel::service {

// A frame's camera id; none when the frame is malformed (shorter than its
// header, an id that runs past the end, an empty id).
std::optional<std::string_view> previewFrameCamera(std::string_view frame);

class PreviewRelay {
public:
  // Frames are the detector's pictures as they are (up to 6 MiB).
  static constexpr size_t kMaxProducerMessage = 8 * 1024 * 1024;
  static constexpr size_t kMaxOperatorMessage = 64 * 1024;
  // Bounds on what a device or an operator can make the relay keep.
  static constexpr size_t kMaxCameras = 100;
  static constexpr size_t kMaxCameraIdBytes = 200;

  explicit PreviewRelay(const Clock& clock) : clock_(clock) {}

  // The producer socket of a device already known by its token.
  UpgradeAnswer producerUpgrade(const std::string& deviceId);
  // An operator's preview socket for a known device (whose ticket the caller
  // has taken).
  UpgradeAnswer operatorUpgrade(const std::string& deviceId);

  // connected, cameras, registrations, frames and lastFrameAt per camera,
  // badFrames, operators, watchers per camera.
  Json producerJson(const std::string& deviceId) const;

private:
  struct Operator {
    WebSocketHandle socket;
    std::set<std::string> watching;
  };
  struct Feed {
    WebSocketHandle producer;
    std::vector<std::string> cameras;  // as last registered
    uint64_t registrations = 0;
    std::map<std::string, uint64_t> frames;
    std::map<std::string, TimePoint> lastFrameAt;
    uint64_t badFrames = 0;
    std::map<const ServerWebSocket*, Operator> operators;
    std::map<std::string, int> watchers;  // cameras with at least one
  };

  // Under mu_.
  static std::string camerasMessage(const Feed& f);
  static void tellOperators(Feed& f);
  static void askProducer(Feed& f, std::string_view type, const std::string& cameraId);
  static void unwatch(Feed& f, Operator& op, const std::string& cameraId);

  void producerOpened(const std::string& deviceId, const WebSocketHandle& h);
  void producerMessage(const std::string& deviceId, const WebSocketHandle& h, std::string data, bool binary);
  void producerClosed(const std::string& deviceId, const WebSocketHandle& h);
  void operatorOpened(const std::string& deviceId, const WebSocketHandle& h);
  void operatorMessage(const std::string& deviceId, const WebSocketHandle& h, const std::string& data, bool binary);
  void operatorClosed(const std::string& deviceId, const WebSocketHandle& h);

  const Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, Feed> feeds_;
};

}  // namespace ostrel::service
