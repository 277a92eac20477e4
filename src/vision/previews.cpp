#include "vision/previews.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

#include "api/websocket.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace ostrel::vision {

namespace {

constexpr uint64_t kMaxPosterPeriodSeconds = 3600;

}  // namespace

Duration posterPeriodFromEnvironment() {
  const char* v = std::getenv(kPosterPeriodSetting);
  const std::string_view s = v ? v : "";
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n == 0 || n > kMaxPosterPeriodSeconds)
    return kPosterPeriod;
  return std::chrono::seconds(n);
}

std::string producerAddress(std::string_view apiBaseUrl, std::string_view token) {
  return wsURLFromAPI(apiBaseUrl, "/ws/producer?token=" + formEscape(token));
}

std::string registrationMessage(const std::vector<std::string>& cameraIds) {
  OrderedJson cameras = OrderedJson::array();
  for (const auto& id : cameraIds) cameras.push_back(id);
  OrderedJson message;
  message["type"] = "register";
  message["cameras"] = std::move(cameras);
  // Bytes that are not UTF-8 in an id are replaced rather than refused.
  return message.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

CameraPreviews::CameraPreviews(PreviewDeps deps) : d_(std::move(deps)) {
  if (!d_.dial) {
    d_.dial = [](const Context& ctx, const std::string& address, Duration handshakeLimit) {
      return WebSocket::dial(ctx, address, handshakeLimit, {});
    };
  }
}

std::unique_ptr<Service> CameraPreviews::posterService() {
  return makeService("posters", [this](const Context& ctx) { posterLoop(ctx); });
}

std::unique_ptr<Service> CameraPreviews::previewProducerService() {
  return makeService("preview producer", [this](const Context& ctx) { previewProducerLoop(ctx); });
}

void CameraPreviews::say(const std::string& line) const {
  if (d_.say) d_.say(line);
  else printLine(line);
}

std::vector<std::string> CameraPreviews::visionCameraList() const { return d_.cameras.ids(); }

void CameraPreviews::posterLoop(const Context& ctx) {
  runPeriodic(ctx, "posters", d_.posterPeriod, [&] { posterTick(ctx); });
}

void CameraPreviews::posterTick(const Context& ctx) {
  const std::optional<std::string> token = d_.usableToken();
  if (!token) return;
  bool first = true;
  for (const std::string& id : visionCameraList()) {
    if (!first && !ctx.sleep(kPosterPause)) return;
    first = false;
    // A camera whose detector is starting or gone has no picture yet: the
    // next round tries again, without a word.
    auto jpeg = d_.detectorFetch(ctx, id, kPreviewPath, kPosterFetchTimeout);
    if (!jpeg) continue;
    if (auto sent = d_.uploadCameraJpeg(*token, id, *jpeg); !sent)
      say(fmt::format("poster upload error (camera {}): {}", id, sent.error().message()));
  }
}

void CameraPreviews::previewProducerLoop(const Context& ctx) {
  while (!ctx.done()) {
    runPreviewProducer(ctx);
    if (!ctx.sleep(kProducerReconnectDelay)) return;
  }
}

void CameraPreviews::runPreviewProducer(const Context& ctx) {
  const std::optional<std::string> token = d_.usableToken();
  if (!token) return;
  if (visionCameraList().empty()) {
    // The wait ends with the run too: a stop must not wait for it.
    (void)ctx.sleep(kProducerNoCameraWait);
    return;
  }

  // The connection's own context: ending it closes the socket (which ends
  // the read below), the registration task and every forwarding task.
  const Context conn = ctx.child();
  // The address carries the token: a failed opening is not printed.
  auto dialed = d_.dial(conn, producerAddress(d_.apiBaseUrl(), *token), kProducerHandshakeTimeout);
  if (!dialed || !*dialed) return;
  WebSocket& link = **dialed;

  std::mutex watchersMu;
  // Camera id -> the context of its forwarding task (cancelling it ends the
  // task). Under watchersMu.
  std::map<std::string, Context, std::less<>> watchers;
  TaskGroup tasks;
  // On every way out: the streams and the registration task are told to
  // end, the socket closes (which fails any write under way) and the tasks
  // are joined before the socket goes.
  struct Finish {
    std::function<void()> fn;
    ~Finish() { fn(); }
  } finish{[&] {
    {
      std::lock_guard lk(watchersMu);
      for (auto& [id, stream] : watchers) stream.cancel();
      watchers.clear();
    }
    conn.cancel();
    link.close();
    tasks.join();
  }};

  (void)link.writeText(registrationMessage(visionCameraList()));
  tasks.spawn([this, conn, &link] {
    // The list as it is at each refresh: the vision task adds and removes
    // cameras while the connection lasts. A failed send ends the refreshes
    // (the socket is closed by then, and the read ends too).
    const Context registration = conn.child();
    runPeriodic(registration, "preview producer", kProducerRegistrationPeriod, [&] {
      if (!link.writeText(registrationMessage(visionCameraList()))) registration.cancel();
    });
  });

  for (;;) {
    auto message = link.read();
    if (!message) return;
    // Anything that is not a watch or unwatch of a named camera is ignored.
    auto parsed = parseFirstJson(message->data);
    if (!parsed || !parsed->is_object()) continue;
    const std::string type = jsonString(*parsed, "type");
    const std::string cameraId = jsonString(*parsed, "cameraId");
    if (cameraId.empty()) continue;
    if (type == "watch") {
      std::lock_guard lk(watchersMu);
      if (watchers.contains(cameraId) || watchers.size() >= kMaxWatchedCameras) continue;
      const Context stream = conn.child();
      watchers.emplace(cameraId, stream);
      const bool started = tasks.spawn([this, stream, cameraId, &link] {
        forwardPreview(stream, cameraId, [&link](std::string_view frame) { return link.writeBinary(frame); });
      });
      if (!started) watchers.erase(cameraId);
    } else if (type == "unwatch") {
      std::lock_guard lk(watchersMu);
      if (auto it = watchers.find(cameraId); it != watchers.end()) {
        it->second.cancel();
        watchers.erase(it);
      }
    }
  }
}

void CameraPreviews::forwardPreview(const Context& ctx, const std::string& cameraId,
                                    const std::function<Result<void>(std::string_view)>& send) {
  // A failed send ends this stream alone; its entry stays with the
  // connection until an unwatch or the connection's end.
  const Context stream = ctx.child();
  runPeriodic(stream, "preview producer", kPreviewFramePeriod, [&] {
    // Pictures go out as the detector gives them: a slow fetch delays the
    // next tick, and a missing picture skips it.
    auto jpeg = d_.detectorFetch(stream, cameraId, kPreviewPath, kPreviewFetchTimeout);
    if (!jpeg || jpeg->empty()) return;
    auto frame = previewFrame(cameraId, *jpeg);
    if (!frame || !send(*frame)) stream.cancel();
  });
}

}  // namespace ostrel::vision
