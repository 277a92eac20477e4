#pragma once
// One still frame of a camera for the dashboard: from the camera's running
// detector when it has one (the detector holds the device), otherwise
// grabbed with ffmpeg from a network camera (RTSP over TCP) or a local one,
// then made small enough for the service and uploaded.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "device/actions.hpp"
#include "vision/ffmpeg_provision.hpp"
#include "vision/vision_cameras.hpp"

namespace ostrel::vision {

inline constexpr std::chrono::seconds kFrameGrabTimeout{15};
inline constexpr std::chrono::seconds kDetectorFrameTimeout{5};
inline constexpr size_t kFfmpegErrorKept = 4096;
inline constexpr size_t kMaxCapturedFrame = 4194304;
inline constexpr size_t kMaxUploadFrame = 6291456;
inline constexpr size_t kMaxDetectorFrame = 6291456;

// Passes on at most n bytes to w and drops the rest, always taking the
// whole chunk, so that the tool writing never sees a write error.
class LimitedWriter {
public:
  LimitedWriter(std::string& w, size_t n) : w_(w), n_(n) {}
  size_t write(std::string_view chunk);

private:
  std::string& w_;
  size_t n_;
};

// The last line of text that is not blank; the trimmed text when none is.
std::string lastLine(std::string_view text);
// Whether a capture error reads like a camera that is busy or unavailable.
bool isDeviceBusyError(const Error* e);

// ffmpeg's input arguments for a local camera on Windows (DirectShow).
std::vector<std::string> dshowInputArgs(const std::string& deviceName);
// The same on Linux: the Video4Linux2 node of the camera of that name.
std::vector<std::string> v4l2InputArgs(const std::string& node);
// For a network camera, on every system.
std::vector<std::string> rtspInputArgs(const std::string& url);

// One frame into dest with ffmpeg found by provision (which is started when
// there is none).
Result<void> grabCameraFrame(FfmpegProvision& provision, const std::vector<std::string>& inputArgs,
                             const std::string& dest, std::chrono::milliseconds timeout);

struct CameraCaptureDeps {
  const ApiClient& client;
  const VisionCameras& cameras;
  FfmpegProvision& ffmpeg;
  // Stops stray camera-reading ffmpeg; lists the local cameras (Linux).
  DeviceActions& actions;
  // The cache folder: the frame file and the detectors' port files.
  std::string cacheDir;
  // The pauses between attempts.
  const Clock* clock = &systemClock();
  std::chrono::milliseconds grabTimeout = kFrameGrabTimeout;
};

class CameraCapture {
public:
  explicit CameraCapture(CameraCaptureDeps deps);
  ~CameraCapture();
  CameraCapture(const CameraCapture&) = delete;
  CameraCapture& operator=(const CameraCapture&) = delete;

  // The detail text for the command's result, or the error.
  Result<std::string> captureAndUploadCameraFrame(const std::string& token, const std::string& cameraId,
                                                  const std::string& streamUrl, const std::string& deviceName);
  // Shrinks when needed and uploads.
  Result<void> uploadCameraJpeg(const std::string& token, const std::string& cameraId, std::string_view jpeg);
  // GETs path from the camera's detector on the loopback interface. Ends
  // early when ctx ends (the capture's own life when none is given).
  Result<std::string> detectorFetch(const std::string& cameraId, const std::string& path,
                                    std::chrono::milliseconds timeout, const Context* ctx = nullptr);

private:
  Result<std::vector<std::string>> localInputArgs(const std::string& deviceName);

  CameraCaptureDeps d_;
  Context ctx_;
};

}  // namespace ostrel::vision
