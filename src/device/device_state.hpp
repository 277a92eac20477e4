#pragma once
// The device's own state as the dashboard sets it: screen power, volume and
// time zone, with the time the player started.
#include <mutex>
#include <string>

#include "base/clock.hpp"

namespace ostrel {

struct DeviceStateRecord {
  TimePoint startedAt;
  bool screenPower = true;
  int volume = 50;
  std::string timezone = "UTC";
};

class DeviceState {
public:
  explicit DeviceState(TimePoint startedAt) { record_.startedAt = startedAt; }

  DeviceStateRecord snapshot() const {
    std::lock_guard lk(mu_);
    return record_;
  }
  void setScreenPower(bool on) {
    std::lock_guard lk(mu_);
    record_.screenPower = on;
  }
  void setVolume(int volume) {
    std::lock_guard lk(mu_);
    record_.volume = volume;
  }
  void setTimezone(std::string zone) {
    std::lock_guard lk(mu_);
    record_.timezone = std::move(zone);
  }

private:
  mutable std::mutex mu_;
  DeviceStateRecord record_;
};

}  // namespace ostrel
