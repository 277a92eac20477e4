#include "preview_relay.hpp"

#include <algorithm>

#include "util.hpp"

namespace ostrel::service {

namespace {

constexpr int kPreviewCloseReplaced = 4001;

}  // namespace

std::optional<std::string_view> previewFrameCamera(std::string_view frame) {
  if (frame.size() < 2) return std::nullopt;
  const size_t length = (static_cast<size_t>(static_cast<unsigned char>(frame[0])) << 8) |
                        static_cast<unsigned char>(frame[1]);
  if (length == 0 || 2 + length > frame.size()) return std::nullopt;
  return frame.substr(2, length);
}

// ---------------------------------------------------------------- upgrades

UpgradeAnswer PreviewRelay::producerUpgrade(const std::string& deviceId) {
  WebSocketAccept a;
  a.maxMessageBytes = kMaxProducerMessage;
  a.callbacks.onOpen = [this, deviceId](const WebSocketHandle& h) { producerOpened(deviceId, h); };
  a.callbacks.onMessage = [this, deviceId](const WebSocketHandle& h, std::string data, bool binary) {
    producerMessage(deviceId, h, std::move(data), binary);
  };
  a.callbacks.onClose = [this, deviceId](const WebSocketHandle& h) { producerClosed(deviceId, h); };
  return a;
}

UpgradeAnswer PreviewRelay::operatorUpgrade(const std::string& deviceId) {
  WebSocketAccept a;
  a.maxMessageBytes = kMaxOperatorMessage;
  a.callbacks.onOpen = [this, deviceId](const WebSocketHandle& h) { operatorOpened(deviceId, h); };
  a.callbacks.onMessage = [this, deviceId](const WebSocketHandle& h, std::string data, bool binary) {
    operatorMessage(deviceId, h, data, binary);
  };
  a.callbacks.onClose = [this, deviceId](const WebSocketHandle& h) { operatorClosed(deviceId, h); };
  return a;
}

// ---------------------------------------------------------------- messages to the sides

std::string PreviewRelay::camerasMessage(const Feed& f) {
  return Json{{"type", "cameras"}, {"cameras", f.cameras}, {"connected", f.producer != nullptr}}.dump();
}

void PreviewRelay::tellOperators(Feed& f) {
  const std::string message = camerasMessage(f);
  for (auto& [key, op] : f.operators) op.socket->sendText(message);
}

void PreviewRelay::askProducer(Feed& f, std::string_view type, const std::string& cameraId) {
  if (f.producer) f.producer->sendText(Json{{"type", type}, {"cameraId", cameraId}}.dump());
}

void PreviewRelay::unwatch(Feed& f, Operator& op, const std::string& cameraId) {
  if (op.watching.erase(cameraId) == 0) return;
  auto w = f.watchers.find(cameraId);
  if (w == f.watchers.end()) return;
  if (--w->second > 0) return;
  f.watchers.erase(w);
  askProducer(f, "unwatch", cameraId);
}

// ---------------------------------------------------------------- producer

void PreviewRelay::producerOpened(const std::string& deviceId, const WebSocketHandle& h) {
  std::lock_guard lk(mu_);
  Feed& f = feeds_[deviceId];
  // The newest connection of a device is its producer.
  if (f.producer) f.producer->close(kPreviewCloseReplaced, "replaced by a newer connection");
  f.producer = h;
  // A new connection streams nothing until asked: every camera that still
  // has watchers is asked for again.
  for (const auto& [cameraId, n] : f.watchers) askProducer(f, "watch", cameraId);
  tellOperators(f);
}

void PreviewRelay::producerMessage(const std::string& deviceId, const WebSocketHandle& h, std::string data,
                                   bool binary) {
  const TimePoint now = clock_.now();
  std::lock_guard lk(mu_);
  auto it = feeds_.find(deviceId);
  if (it == feeds_.end() || it->second.producer != h) return;
  Feed& f = it->second;
  if (binary) {
    auto camera = previewFrameCamera(data);
    if (!camera) {
      ++f.badFrames;
      return;
    }
    const std::string cameraId(*camera);
    if (f.frames.contains(cameraId) || f.frames.size() < kMaxCameras) {
      ++f.frames[cameraId];
      f.lastFrameAt[cameraId] = now;
    }
    for (auto& [key, op] : f.operators)
      if (op.watching.contains(cameraId)) op.socket->sendBinary(data);
    return;
  }
  Json j = Json::parse(data, nullptr, false);
  if (!j.is_object() || jsonString(j, "type") != "register") return;
  auto list = j.find("cameras");
  if (list == j.end() || !list->is_array()) return;
  std::vector<std::string> cameras;
  for (const auto& c : *list) {
    if (!c.is_string()) continue;
    const auto& id = c.get_ref<const std::string&>();
    if (id.empty() || id.size() > kMaxCameraIdBytes) continue;
    if (std::find(cameras.begin(), cameras.end(), id) != cameras.end()) continue;
    if (cameras.size() >= kMaxCameras) break;
    cameras.push_back(id);
  }
  f.cameras = std::move(cameras);
  ++f.registrations;
  tellOperators(f);
}

void PreviewRelay::producerClosed(const std::string& deviceId, const WebSocketHandle& h) {
  std::lock_guard lk(mu_);
  auto it = feeds_.find(deviceId);
  if (it == feeds_.end() || it->second.producer != h) return;  // replaced
  it->second.producer.reset();
  tellOperators(it->second);
}

// ---------------------------------------------------------------- operators

void PreviewRelay::operatorOpened(const std::string& deviceId, const WebSocketHandle& h) {
  std::lock_guard lk(mu_);
  Feed& f = feeds_[deviceId];
  f.operators[h.get()] = Operator{h, {}};
  h->sendText(camerasMessage(f));
}

void PreviewRelay::operatorMessage(const std::string& deviceId, const WebSocketHandle& h, const std::string& data,
                                   bool binary) {
  if (binary) return;
  Json j = Json::parse(data, nullptr, false);
  if (!j.is_object()) return;
  const std::string type = jsonString(j, "type");
  const std::string cameraId = jsonString(j, "cameraId");
  if (cameraId.empty() || cameraId.size() > kMaxCameraIdBytes) return;
  std::lock_guard lk(mu_);
  auto it = feeds_.find(deviceId);
  if (it == feeds_.end()) return;
  Feed& f = it->second;
  auto op = f.operators.find(h.get());
  if (op == f.operators.end()) return;
  if (type == "watch") {
    if (op->second.watching.contains(cameraId) || op->second.watching.size() >= kMaxCameras) return;
    op->second.watching.insert(cameraId);
    if (++f.watchers[cameraId] == 1) askProducer(f, "watch", cameraId);
  } else if (type == "unwatch") {
    unwatch(f, op->second, cameraId);
  }
}

void PreviewRelay::operatorClosed(const std::string& deviceId, const WebSocketHandle& h) {
  std::lock_guard lk(mu_);
  auto it = feeds_.find(deviceId);
  if (it == feeds_.end()) return;
  Feed& f = it->second;
  auto op = f.operators.find(h.get());
  if (op == f.operators.end()) return;
  const std::set<std::string> watching = op->second.watching;
  for (const auto& cameraId : watching) unwatch(f, op->second, cameraId);
  f.operators.erase(op);
}

// ---------------------------------------------------------------- admin

Json PreviewRelay::producerJson(const std::string& deviceId) const {
  std::lock_guard lk(mu_);
  Json out{{"connected", false},
           {"cameras", Json::array()},
           {"registrations", 0},
           {"frames", Json::object()},
           {"lastFrameAt", Json::object()},
           {"badFrames", 0},
           {"operators", 0},
           {"watchers", Json::object()}};
  auto it = feeds_.find(deviceId);
  if (it == feeds_.end()) return out;
  const Feed& f = it->second;
  out["connected"] = f.producer != nullptr;
  out["cameras"] = f.cameras;
  out["registrations"] = f.registrations;
  for (const auto& [id, n] : f.frames) out["frames"][id] = n;
  for (const auto& [id, at] : f.lastFrameAt) out["lastFrameAt"][id] = timeText(at);
  out["badFrames"] = f.badFrames;
  out["operators"] = f.operators.size();
  for (const auto& [id, n] : f.watchers) out["watchers"][id] = n;
  return out;
}

}  // namespace ostrel::service
