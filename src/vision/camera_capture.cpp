#include "vision/camera_capture.hpp"

#include <algorithm>
#include <filesystem>

#include "base/base64.hpp"
#include "base/child_run.hpp"
#include "base/file_names.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/text.hpp"
#include "vision/jpeg_shrink.hpp"

namespace ostrel::vision {

namespace fs = std::filesystem;

namespace {

constexpr int kLocalAttempts = 3;
constexpr std::chrono::milliseconds kRetryStep{700};
constexpr uintmax_t kSmallestFrame = 100;
constexpr const char* kFrameFile = "camera-frame.jpg";

// Removes the frame file however the capture ends once it was grabbed.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() { removeQuietly(path); }
};

}  // namespace

size_t LimitedWriter::write(std::string_view chunk) {
  const size_t take = std::min(n_, chunk.size());
  w_.append(chunk.substr(0, take));
  n_ -= take;
  return chunk.size();
}

std::string lastLine(std::string_view text) {
  const std::string trimmed = trimSpace(text);
  const std::vector<std::string> lines = split(trimmed, "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string line = trimSpace(*it);
    if (!line.empty()) return line;
  }
  return trimmed;
}

bool isDeviceBusyError(const Error* e) {
  if (e == nullptr) return false;
  const std::string s = toLower(e->message());
  for (const char* needle : {"i/o error", "input/output error", "busy", "in use", "could not open"}) {
    if (s.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> v4l2InputArgs(const std::string& node) { return {"-f", "v4l2", "-i", node}; }

std::vector<std::string> rtspInputArgs(const std::string& url) { return {"-rtsp_transport", "tcp", "-i", url}; }

Result<void> grabCameraFrame(FfmpegProvision& provision, const std::vector<std::string>& inputArgs,
                             const std::string& dest, std::chrono::milliseconds timeout) {
  const std::string ffmpeg = provision.bin();
  if (ffmpeg.empty()) {
    provision.kickFfmpegProvision();
    return fail(
        "camera capture needs ffmpeg, which isn't installed on this player yet (downloading it automatically now, "
        "~150MB one-time - retry in a few minutes)");
  }
  ChildRun run;
  run.args = {ffmpeg, "-nostdin"};
  run.args.insert(run.args.end(), inputArgs.begin(), inputArgs.end());
  for (const char* a : {"-frames:v", "1", "-q:v", "3", "-f", "image2", "-update", "1", "-y"}) run.args.emplace_back(a);
  run.args.push_back(dest);
  std::string errors;
  LimitedWriter limited(errors, kFfmpegErrorKept);
  run.errorOutput = [&limited](std::string_view chunk) { limited.write(chunk); };
  run.timeout = timeout;
  auto exit = runTimedTool(run);
  if (!exit) return fail(Error::wrap("ffmpeg start", exit.error()));
  if (exit->timedOut) return fail("frame grab timed out after " + formatDuration(timeout));
  if (!exit->failure.empty()) {
    const std::string out = trimSpace(errors);
    if (!out.empty()) return fail("ffmpeg: " + exit->failure + ": " + lastLine(out));
    return fail("ffmpeg: " + exit->failure);
  }
  std::error_code ec;
  const auto size = fs::file_size(dest, ec);
  if (ec || size < kSmallestFrame) return fail("no frame produced");
  return {};
}

CameraCapture::CameraCapture(CameraCaptureDeps deps)
    : d_(std::move(deps)), ctx_(Context::background(d_.clock ? *d_.clock : systemClock())) {}

CameraCapture::~CameraCapture() { ctx_.cancel(); }

Result<std::vector<std::string>> CameraCapture::localInputArgs(const std::string& deviceName) {
#ifdef _WIN32
  return dshowInputArgs(deviceName);
#else
  // The dashboard names a camera as the camera list gave it: by its name,
  // which maps to its Video4Linux2 node.
  const std::vector<Camera> cams = d_.actions.listCameras();
  for (const Camera& c : cams) {
    if (c.name == deviceName && !c.path.empty()) return v4l2InputArgs(c.path);
  }
  for (const Camera& c : cams) {
    if (c.path == deviceName) return v4l2InputArgs(c.path);
  }
  return fail("no local camera " + quote(deviceName));
#endif
}

Result<std::string> CameraCapture::captureAndUploadCameraFrame(const std::string& token, const std::string& cameraId,
                                                               const std::string& streamUrl,
                                                               const std::string& deviceName) {
  if (d_.cameras.has(cameraId)) {
    // The id names the detector's port file.
    if (!safeFileNamePart(cameraId)) return fail("invalid camera id " + quote(cameraId));
    auto frame = detectorFetch(cameraId, "/snapshot", kDetectorFrameTimeout);
    if (!frame) return fail(Error::wrap("camera preview is starting; retry shortly", frame.error()));
    if (auto r = uploadCameraJpeg(token, cameraId, *frame); !r) return fail(r.error());
    return "detector frame (" + std::to_string(frame->size()) + " bytes)";
  }

  std::vector<std::string> input;
  int attempts = kLocalAttempts;
  if (!streamUrl.empty()) {
    input = rtspInputArgs(streamUrl);
    attempts = 1;
  } else if (!deviceName.empty()) {
    auto local = localInputArgs(deviceName);
    if (!local) return fail(local.error());
    input = std::move(*local);
  } else {
    return fail("no stream URL or local device for camera");
  }

  const fs::path dest = fs::path(d_.cacheDir) / kFrameFile;
  for (int attempt = 1;; ++attempt) {
    auto grabbed = grabCameraFrame(d_.ffmpeg, input, dest.string(), d_.grabTimeout);
    if (grabbed) break;
    if (attempt >= attempts || !isDeviceBusyError(&grabbed.error())) return fail(grabbed.error());
    if (streamUrl.empty()) d_.actions.killStaleFfmpeg();
    if (auto waited = ctx_.sleep(kRetryStep * attempt); !waited) return fail(waited.error());
  }

  RemoveOnExit cleanup{dest};
  std::error_code ec;
  const uintmax_t size = fs::file_size(dest, ec);
  if (ec) return fail("read " + dest.string() + ": " + ec.message());
  if (size > kMaxCapturedFrame) return fail("frame too large (" + std::to_string(size) + " bytes)");
  auto bytes = readFile(dest);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > kMaxCapturedFrame) return fail("frame too large (" + std::to_string(bytes->size()) + " bytes)");
  if (auto r = uploadCameraJpeg(token, cameraId, *bytes); !r) return fail(r.error());
  return std::to_string(bytes->size()) + " bytes uploaded";
}

Result<void> CameraCapture::uploadCameraJpeg(const std::string& token, const std::string& cameraId,
                                             std::string_view jpeg) {
  const std::string small = shrinkJpegIfNeeded(jpeg);
  if (small.size() > kMaxUploadFrame) return fail("frame too large (" + std::to_string(small.size()) + " bytes)");
  return d_.client.UploadCameraSnapshot(token, cameraId, base64Encode(small));
}

Result<std::string> CameraCapture::detectorFetch(const std::string& cameraId, const std::string& path,
                                                 std::chrono::milliseconds timeout, const Context* ctx) {
  if (!safeFileNamePart(cameraId)) return fail("invalid camera id " + quote(cameraId));
  auto portText = readFile(fs::path(d_.cacheDir) / ("detector-" + cameraId + ".port"));
  if (!portText) return fail(portText.error());
  const std::string port = trimSpace(*portText);
  if (port.empty()) return fail("empty detector port");
  HttpRequest req;
  req.url = "http://127.0.0.1:" + port + path;
  req.timeout = timeout;
  req.direct = true;
  req.followRedirects = false;
  req.maxBody = kMaxDetectorFrame;
  auto r = httpDo(req, ctx ? ctx : &ctx_);
  if (!r) return fail(r.error());
  if (r->status != 200) return fail("detector " + path + " status " + std::to_string(r->status));
  if (r->body.empty()) return fail("empty detector frame");
  // A cut frame or one that is not a picture would be stored at the service
  // as if it were the camera's.
  if (r->truncated) return fail("detector frame larger than " + std::to_string(kMaxDetectorFrame) + " bytes");
  if (!r->body.starts_with("\xFF\xD8")) return fail("detector frame is not a JPEG");
  return std::move(r->body);
}

}  // namespace ostrel::vision
