#include "platform/system.hpp"
#include "device/health.hpp"

#include <cmath>
#include <filesystem>

#include "api/api_error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"

namespace ostrel {

std::string formatUptime(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s) + "s";
  return out;
}

int64_t roundSeconds(Duration d) {
  return static_cast<int64_t>(std::llround(std::chrono::duration<double>(d).count()));
}

GuardianHealth playerGuardianHealth(const std::string& dataFolder) {
  GuardianHealth g;
  auto text = readFile(std::filesystem::path(dataFolder) / "guardian-health.json");
  if (!text) return g;
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return g;
  if (auto it = j.find("autologonStuck"); it != j.end() && it->is_boolean()) g.autologonStuck = it->get<bool>();
  if (auto it = j.find("needsReprovision"); it != j.end() && it->is_boolean())
    g.needsReprovision = it->get<bool>();
  return g;
}

HealthReporter::HealthReporter(const ApiClient& client, DeviceHost& host, DeviceState& state, SystemMetrics& metrics,
                               const Clock& clock, HealthSources sources)
    : client_(client), host_(host), state_(state), metrics_(metrics), clock_(clock), sources_(std::move(sources)) {}

Json HealthReporter::buildHealthPayload(const Context& ctx) {
  const DeviceStateRecord st = state_.snapshot();
  const int64_t uptime = roundSeconds(clock_.now() - st.startedAt);
  const GuardianHealth guardian = playerGuardianHealth(sources_.dataFolder);
  const LocalInterface iface = metrics_.localInterface();
  auto percent = [](std::optional<double> v) { return v ? Json(roundPercent(*v)) : Json(nullptr); };

  Json p = Json::object();
  p["version"] = sources_.version;
  p["ip"] = iface.address;
  p["ipAddress"] = iface.address;
  p["uptime"] = formatUptime(uptime);
  p["uptimeSeconds"] = uptime;
  p["networkType"] = networkTypeFor(iface);
  p["cpuPercent"] = percent(metrics_.cpuPercent(ctx));
  p["memPercent"] = percent(metrics_.memPercent());
  p["diskPercent"] = percent(metrics_.diskPercent());
  p["screenPower"] = st.screenPower;
  p["volume"] = st.volume;
  p["timezone"] = st.timezone;
  p["resolution"] = metrics_.detectResolution();
  p["platform"] = sources_.platform;
  p["arch"] = "amd64";
  p["ffmpeg"] = sources_.ffmpegBin && !sources_.ffmpegBin().empty();
  p["detector"] = sources_.detectorBin && !sources_.detectorBin().empty();
  p["guardianTaskMissing"] = platform::guardianTaskMissingFlag().load();
  p["autologonStuck"] = guardian.autologonStuck;
  p["needsReprovision"] = guardian.needsReprovision;
  return p;
}

std::optional<std::string> HealthReporter::tokenForTick(const Context& ctx, bool renew) {
  host_.ensureToken(ctx);
  if (renew) host_.renewTokenIfNeeded();
  return host_.usableToken();
}

void HealthReporter::onError(const Error& e, const std::string& token, const char* authReason, const char* what) {
  if (isAuthError(e)) {
    host_.invalidateToken(authReason, token);
    return;
  }
  say("{} error: {}", what, e.message());
}

void HealthReporter::heartbeatTick(const Context& ctx) {
  auto token = tokenForTick(ctx, true);
  if (!token || ctx.done()) return;
  if (auto r = client_.Heartbeat(*token); !r) onError(r.error(), *token, "heartbeat auth failed", "heartbeat");
}

void HealthReporter::healthTick(const Context& ctx) {
  auto token = tokenForTick(ctx, false);
  if (!token || ctx.done()) return;
  Json payload = buildHealthPayload(ctx);
  if (ctx.done()) return;
  if (auto r = client_.Health(*token, payload); !r) onError(r.error(), *token, "health auth failed", "health");
}

std::unique_ptr<Service> HealthReporter::heartbeatService(Duration period) {
  return makeService("heartbeat", [this, period](const Context& ctx) {
    runPeriodic(ctx, "heartbeat", period, [&] { heartbeatTick(ctx); });
  });
}

std::unique_ptr<Service> HealthReporter::healthService(Duration period) {
  return makeService("health", [this, period](const Context& ctx) {
    runPeriodic(ctx, "health", period, [&] { healthTick(ctx); });
  });
}

}  // namespace ostrel
