#pragma once
// The service's view of the screen: a heartbeat at a short period, and a
// health snapshot (version, network, uptime, load, the device state, the
// screen, ffmpeg, the detector, the guardian's findings) at a longer one.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "api/client.hpp"
#include "base/build_info.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/service.hpp"
#include "device/device_state.hpp"
#include "device/host.hpp"
#include "device/metrics.hpp"

namespace ostrel {

// "1h2m5s", "2m0s", "7s", "0s".
std::string formatUptime(int64_t seconds);
// Seconds rounded to the nearest whole one, halves away from zero.
int64_t roundSeconds(Duration d);

struct GuardianHealth {
  bool autologonStuck = false;
  bool needsReprovision = false;
};
// The two flags of guardian-health.json in dataFolder; both false when the
// file is missing or not valid JSON.
GuardianHealth playerGuardianHealth(const std::string& dataFolder);

struct HealthSources {
  std::string version = std::string(buildVersion());
  std::string platform;  // the configured platform name, as pairing sends it
  std::string dataFolder;
  std::function<std::string()> ffmpegBin;
  std::function<std::string()> detectorBin;
};

class HealthReporter {
public:
  HealthReporter(const ApiClient& client, DeviceHost& host, DeviceState& state, SystemMetrics& metrics,
                 const Clock& clock, HealthSources sources);

  // The 20-key snapshot. Takes about half a second (the CPU sample), less
  // when ctx ends meanwhile.
  Json buildHealthPayload(const Context& ctx = Context::background());

  // One tick of each loop.
  void heartbeatTick(const Context& ctx);
  void healthTick(const Context& ctx);

  std::unique_ptr<Service> heartbeatService(Duration period);
  std::unique_ptr<Service> healthService(Duration period);

private:
  std::optional<std::string> tokenForTick(const Context& ctx, bool renew);
  // token: the one the failed request carried.
  void onError(const Error& e, const std::string& token, const char* authReason, const char* what);

  const ApiClient& client_;
  DeviceHost& host_;
  DeviceState& state_;
  SystemMetrics& metrics_;
  const Clock& clock_;
  HealthSources sources_;
};

}  // namespace ostrel
