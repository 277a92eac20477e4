#include "settings.hpp"

#include "util.hpp"

namespace ostrel::service {

std::optional<Json> DeviceSettings::manifest() const {
  std::lock_guard lk(mu_);
  if (!manifest_.is_object()) return std::nullopt;
  return manifest_;
}

Json DeviceSettings::manifestJson() const {
  std::lock_guard lk(mu_);
  return manifest_;
}

Json DeviceSettings::setManifest(Json manifest) {
  std::lock_guard lk(mu_);
  manifest_ = std::move(manifest);
  return manifest_;
}

Json DeviceSettings::activeOverride(const std::string& deviceId, TimePoint now) const {
  std::lock_guard lk(mu_);
  for (const std::string& key : {deviceId, std::string("*")}) {
    auto o = overrides_.find(key);
    if (o != overrides_.end() && now < timeFrom(o->second, "expiresAt")) return o->second;
  }
  return nullptr;
}

void DeviceSettings::setOverride(const std::string& key, const Json& entry) {
  std::lock_guard lk(mu_);
  overrides_[key] = entry;
}

void DeviceSettings::clearOverride(const std::string& key) {
  std::lock_guard lk(mu_);
  overrides_.erase(key);
}

Json DeviceSettings::overridesJson() const {
  std::lock_guard lk(mu_);
  return Json(overrides_);
}

Json DeviceSettings::camerasFor(const std::string& deviceId) const {
  std::lock_guard lk(mu_);
  for (const std::string& key : {deviceId, std::string("*")})
    if (auto cam = cameras_.find(key); cam != cameras_.end()) return cam->second;
  return Json::array();
}

void DeviceSettings::setCameras(const std::string& key, const Json& list) {
  std::lock_guard lk(mu_);
  cameras_[key] = list;
}

void DeviceSettings::clearCameras(const std::string& key) {
  std::lock_guard lk(mu_);
  cameras_.erase(key);
}

Json DeviceSettings::camerasJson() const {
  std::lock_guard lk(mu_);
  return Json(cameras_);
}

void DeviceSettings::noteCount(const std::string& deviceId, const std::string& cameraId, int64_t count,
                               const std::string& at, const std::string& receivedAt) {
  std::lock_guard lk(mu_);
  counts_[{deviceId, cameraId}] = Json{{"deviceId", deviceId},
                                       {"cameraId", cameraId},
                                       {"count", count},
                                       {"at", at},
                                       {"receivedAt", receivedAt}};
}

Json DeviceSettings::countsJson(const std::string& deviceId) const {
  std::lock_guard lk(mu_);
  Json out = Json::array();
  for (const auto& [key, entry] : counts_)
    if (deviceId.empty() || key.first == deviceId) out.push_back(entry);
  return out;
}

void DeviceSettings::saveTo(Json& s) const {
  std::lock_guard lk(mu_);
  s["updateManifest"] = manifest_;
  s["overrides"] = Json(overrides_);
  s["cameras"] = Json(cameras_);
}

void DeviceSettings::loadFrom(const Json& s) {
  std::lock_guard lk(mu_);
  if (auto m = jsonFind(s, "updateManifest"); m && m->is_object()) manifest_ = *m;
  const Json overrides = jsonObject(s, "overrides");
  for (auto it = overrides.begin(); it != overrides.end(); ++it) overrides_[it.key()] = it.value();
  const Json cameras = jsonObject(s, "cameras");
  for (auto it = cameras.begin(); it != cameras.end(); ++it) cameras_[it.key()] = it.value();
}

}  // namespace ostrel::service
