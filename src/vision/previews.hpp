#pragma once
// The cameras with a running detector, seen from the service without
// opening a camera a second time: both tasks here take their pictures from
// the detector's loopback "/preview" endpoint.
//
// - Posters: once a minute, one still picture per camera, uploaded as the
//   camera's snapshot, so that the dashboard always has a recent one.
// - Preview producer: one WebSocket to the service's producer relay, which
//   is told which cameras can stream (at connect and every 20 s) and asks
//   for a camera's live pictures with "watch" and stops them with
//   "unwatch". A watched camera streams about six pictures a second.
//
// Threads: the two loops are services of the player's run; the producer's
// registration task and its forwarding tasks (one per watched camera) run
// in a TaskGroup of the connection, which is joined before the connection
// goes.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/service.hpp"
#include "base/websocket_client.hpp"
#include "vision/vision_cameras.hpp"

namespace ostrel::vision {

inline constexpr Duration kPosterPeriod = std::chrono::seconds(60);
inline constexpr Duration kPosterPause = std::chrono::seconds(2);
inline constexpr Duration kPosterFetchTimeout = std::chrono::seconds(5);
inline constexpr Duration kProducerReconnectDelay = std::chrono::seconds(5);
inline constexpr Duration kProducerNoCameraWait = std::chrono::seconds(15);
inline constexpr Duration kProducerHandshakeTimeout = std::chrono::seconds(10);
inline constexpr Duration kProducerRegistrationPeriod = std::chrono::seconds(20);
inline constexpr Duration kPreviewFramePeriod = std::chrono::milliseconds(160);
inline constexpr Duration kPreviewFetchTimeout = std::chrono::seconds(2);
// The most cameras one connection streams at once. The detectors are fewer
// (kMaxVisionCameras); the bound keeps a relay that asks for endless ids
// from making endless tasks.
inline constexpr size_t kMaxWatchedCameras = 64;

// The detector's endpoint that the pictures come from.
inline constexpr std::string_view kPreviewPath = "/preview";

// The environment setting that shortens the poster period, in whole
// seconds. For end-to-end tests only, which cannot wait a minute per poster.
inline constexpr const char* kPosterPeriodSetting = "OSTREL_TEST_POSTER_PERIOD_SECONDS";
// The poster period: the setting when it holds a whole number of seconds
// from 1 to 3600, else kPosterPeriod.
Duration posterPeriodFromEnvironment();

// The producer relay's address for this token: the service's socket
// address with "/ws/producer?token=" and the token escaped as a query value.
std::string producerAddress(std::string_view apiBaseUrl, std::string_view token);
// The registration message: {"type":"register","cameras":[ids]}.
std::string registrationMessage(const std::vector<std::string>& cameraIds);

struct PreviewDeps {
  const Clock& clock;
  // The device token when it is set and not expired.
  std::function<std::optional<std::string>()> usableToken;
  // The configured service address ("apiBaseUrl").
  std::function<std::string()> apiBaseUrl;
  // Where the cameras with a running detector are published.
  const VisionCameras& cameras;
  // GETs path from the camera's detector within timeout; ends early with ctx.
  std::function<Result<std::string>(const Context& ctx, const std::string& cameraId, std::string_view path,
                                    Duration timeout)>
      detectorFetch;
  // Shrinks the picture when needed and uploads it as the camera's snapshot.
  std::function<Result<void>(const std::string& token, const std::string& cameraId, std::string_view jpeg)>
      uploadCameraJpeg;
  // Opens the relay connection within handshakeLimit, bound to ctx: ending
  // ctx closes it. WebSocket::dial with no subprotocol when absent.
  std::function<Result<std::unique_ptr<WebSocket>>(const Context& ctx, const std::string& address,
                                                   Duration handshakeLimit)>
      dial;
  // One printed line; the player's output when absent.
  std::function<void(const std::string&)> say;
  Duration posterPeriod = kPosterPeriod;
};

class CameraPreviews {
public:
  explicit CameraPreviews(PreviewDeps deps);
  CameraPreviews(const CameraPreviews&) = delete;
  CameraPreviews& operator=(const CameraPreviews&) = delete;

  // "posters" and "preview producer", for the player's run.
  std::unique_ptr<Service> posterService();
  std::unique_ptr<Service> previewProducerService();

  // Every poster period (the first one period after start) until ctx ends.
  void posterLoop(const Context& ctx);
  // One poster round: each camera's picture, 2 s apart.
  void posterTick(const Context& ctx);
  // Connections one after another, 5 s apart, until ctx ends.
  void previewProducerLoop(const Context& ctx);
  // One connection's life; returns when it ends.
  void runPreviewProducer(const Context& ctx);
  // One camera's stream until ctx ends or a send fails.
  void forwardPreview(const Context& ctx, const std::string& cameraId,
                      const std::function<Result<void>(std::string_view)>& send);

  // The ids of the cameras with a running detector.
  std::vector<std::string> visionCameraList() const;

private:
  void say(const std::string& line) const;

  PreviewDeps d_;
};

}  // namespace ostrel::vision
