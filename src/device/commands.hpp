#pragma once
// Commands queued for the screen on the dashboard: the loop polls them,
// executes each one through its row of the command table and reports the
// outcome. The table is the one place that says what each type does, what
// it reports and which actions need the system-commands setting.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "api/client.hpp"
#include "api/command_call.hpp"
#include "api/records.hpp"
#include "base/clock.hpp"
#include "base/service.hpp"
#include "config/config_store.hpp"
#include "device/actions.hpp"
#include "device/device_state.hpp"
#include "device/host.hpp"
#include "device/rtsp_probe.hpp"
#include "device/screen_checks.hpp"

namespace ostrel {

// Payload values of one JSON type only; any other type counts as missing.
std::optional<double> payloadNumber(const Json& payload, const char* key);
std::optional<std::string> payloadString(const Json& payload, const char* key);
std::optional<bool> payloadBool(const Json& payload, const char* key);

struct CommandDeps {
  const ApiClient& client;
  DeviceHost& host;
  ConfigStore& config;
  DeviceState& state;
  DeviceActions& actions;
  ScreenChecks& screen;
  // The log lines captured so far.
  std::function<std::string()> logSnapshot;
  // Relaunches the player shortly, after the report has gone out.
  std::function<void()> restartPlayer;
  // One camera frame grabbed and uploaded (token, camera id, stream URL,
  // device name): the detail text for the result. Unset: cameras are not
  // supported by this build.
  std::function<Result<std::string>(const std::string&, const std::string&, const std::string&,
                                    const std::string&)>
      cameraSnapshot;
  // The RTSP probe, replaceable in tests.
  std::function<RtspProbeResult(const std::string&, std::chrono::milliseconds)> probe = probeRtsp;
};

// What one command came to: the report's result and error ("" for
// success), and what is to run once the report went out.
struct CommandOutcome {
  Json result = Json::object();
  std::string error;
  std::function<void()> afterReport;
};

class CommandDispatcher {
public:
  using Handler = CommandHandler;

  explicit CommandDispatcher(CommandDeps deps);

  // Adds or replaces the row of type (upper case), for the subsystems that
  // bring their own commands.
  void setHandler(const std::string& type, Handler handler);
  // After the report of a command that asked for it (an installed update):
  // runs once the report went out, unless the report was refused as
  // unauthorised.
  void afterReport(std::function<void()> job);

  // Executes one command through its row, without reporting it.
  CommandOutcome execute(const std::string& token, const Command& cmd);
  // Executes one command and reports it.
  void handleCommand(const std::string& token, const Command& cmd);
  // One poll and the commands it brought.
  void tick(const Context& ctx);
  std::unique_ptr<Service> service(Duration period);

  // "" when allowed and the action succeeded, else the error text.
  std::string guardedSys(const std::function<Result<void>()>& action) const;
  static std::string runSys(const std::function<Result<void>()>& action);

private:
  void addRows();

  CommandDeps d_;
  std::map<std::string, Handler> rows_;
  std::function<void()> afterReport_;
};

}  // namespace ostrel
