#pragma once
// What an administrator sets for devices beyond their own records: the update
// manifest handed to every device, layout overrides and camera lists (each
// per device id, or for all under "*"). One lock guards them.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "base/timefmt.hpp"

namespace ostrel::service {

class DeviceSettings {
public:
  // The manifest set through admin; none: devices get the published builds.
  std::optional<Json> manifest() const;
  // The manifest as the admin interface shows it (null when none).
  Json manifestJson() const;
  // A JSON object, or null to clear it. What manifestJson shows afterwards.
  Json setManifest(Json manifest);

  // The override in force for the device (its own first, then "*"); null
  // when none.
  Json activeOverride(const std::string& deviceId, TimePoint now) const;
  void setOverride(const std::string& key, const Json& entry);
  void clearOverride(const std::string& key);
  Json overridesJson() const;

  // The device's camera list (its own first, then "*"); [] when none.
  Json camerasFor(const std::string& deviceId) const;
  void setCameras(const std::string& key, const Json& list);
  void clearCameras(const std::string& key);
  Json camerasJson() const;

  // People counts that detectors post: the newest per device and camera,
  // kept in memory only (a count is stale within seconds anyway).
  void noteCount(const std::string& deviceId, const std::string& cameraId, int64_t count, const std::string& at,
                 const std::string& receivedAt);
  // [{deviceId, cameraId, count, at, receivedAt}], by device then camera;
  // of one device when deviceId is not empty.
  Json countsJson(const std::string& deviceId) const;

  // The settings' part of the state file: updateManifest, overrides, cameras.
  void saveTo(Json& state) const;
  void loadFrom(const Json& state);

private:
  mutable std::mutex mu_;
  Json manifest_;                          // null: the default "no update" reply
  std::map<std::string, Json> overrides_;  // device id or "*" -> {"triggerId","layoutId","expiresAt"}
  std::map<std::string, Json> cameras_;    // device id or "*" -> list
  std::map<std::pair<std::string, std::string>, Json> counts_;  // (device id, camera id) -> count
};

}  // namespace ostrel::service
