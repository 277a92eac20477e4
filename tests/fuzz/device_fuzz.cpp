// What device management reads from outside: the status line of a camera's
// RTSP server, camera stream addresses, and the payloads of dashboard
// commands run through the real command table.
// fuzz-links: device
#include <atomic>
#include <memory>
#include <string>

#include "api/client.hpp"
#include "api/records.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "config/config_store.hpp"
#include "device/actions.hpp"
#include "device/commands.hpp"
#include "device/device_state.hpp"
#include "device/host.hpp"
#include "device/rtsp_probe.hpp"
#include "device/screen_checks.hpp"
#include "fuzz_target.hpp"

namespace {

using namespace ostrel;

struct QuietHost final : DeviceHost {
  void ensureToken(const Context&) override {}
  void renewTokenIfNeeded() override {}
  std::optional<std::string> usableToken() const override { return std::string("fuzz-token"); }
  void invalidateToken(const std::string&, const std::string&) override {}
  void showTakeover(TimePoint, const std::string&, const std::string&, int64_t) override {}
};

// Every action succeeds and does nothing.
struct QuietActions final : DeviceActions {
  Result<void> reboot() override { return {}; }
  Result<void> setVolume(int level) override {
    if (level < 0 || level > 100) ostrel::fuzz::broken("volume outside 0..100", std::to_string(level));
    return {};
  }
  Result<void> setTimezone(const std::string&) override { return {}; }
  Result<void> syncTime() override { return {}; }
  Result<void> screenPower(bool) override { return {}; }
  Result<void> screenshot(const std::string&) override { return fail("no screen here"); }
  std::vector<Camera> listCameras() override { return {{"/dev/video0", "Fuzz camera"}}; }
  void killTree(long) override {}
  void killStaleFfmpeg() override {}
  void killStaleDetector() override {}
};

// The command table with its real rows, over stand-ins that stay on this
// machine: the rows that would send something to the service (logs, a
// screenshot) are replaced, as is the probe, which reads the stream address
// instead of dialling it.
struct Dispatch {
  ManualClock clock;
  QuietHost host;
  QuietActions actions;
  ApiClient client{"http://127.0.0.1:9"};
  ConfigStore config{[] {
                       Config c = defaultConfig();
                       c.allowSystemCommands = true;
                       c.cacheDir = (fuzz::scratchDir() / "cache").string();
                       return c;
                     }(),
                     (fuzz::scratchDir() / "commands-config.json").string()};
  DeviceState state{clock.now()};
  ScreenChecks screen{client, host, actions, clock, (fuzz::scratchDir() / "cache").string(), [] { return "fuzz"; }};
  CommandDispatcher dispatcher{CommandDeps{
      .client = client,
      .host = host,
      .config = config,
      .state = state,
      .actions = actions,
      .screen = screen,
      .logSnapshot = [] { return std::string("a line\n"); },
      .restartPlayer = [] {},
      .cameraSnapshot = [](const std::string&, const std::string&, const std::string& url,
                           const std::string&) -> Result<std::string> {
        if (!url.empty()) {
          if (auto u = parseRtspUrl(url); !u) return fail(u.error());
        }
        return std::string("1 bytes uploaded");
      },
      .probe = [](const std::string& url, std::chrono::milliseconds) {
        auto u = parseRtspUrl(url);
        return RtspProbeResult{false, false, u ? rtspDialAddress(*u) : u.error().message()};
      }}};

  Dispatch() {
    for (const char* type : {"GET_LOGS", "SCREENSHOT"})
      dispatcher.setHandler(type, [](CommandCall& c) { c.result["uploaded"] = true; });
  }
};

}  // namespace

OSTREL_FUZZ_TARGET(rtsp_status) {
  auto status = parseRtspStatusLine(fuzz::text(data, size));
  if (!status) return;
  OSTREL_FUZZ_CHECK(status->code >= 0, status->line);
  OSTREL_FUZZ_CHECK(status->line.find_first_of("\r\n") == std::string::npos, status->line);
}

OSTREL_FUZZ_TARGET(rtsp_url) {
  auto url = parseRtspUrl(fuzz::text(data, size));
  if (!url) return;
  OSTREL_FUZZ_CHECK(!url->scheme.empty() && !url->host.empty(), "an address without a scheme or host passed");
  const std::string dial = rtspDialAddress(*url);
  OSTREL_FUZZ_CHECK(!dial.empty(), url->host);
  // The request names the stream, never its credentials: no user
  // information before the host.
  const std::string& uri = url->requestUri;
  const size_t hostAt = uri.find("://");
  if (hostAt != std::string::npos) {
    const std::string authority = uri.substr(hostAt + 3, uri.find_first_of("/?#", hostAt + 3) - (hostAt + 3));
    OSTREL_FUZZ_CHECK(authority.find('@') == std::string::npos, uri);
  }
}

// A commands reply: each command with an id goes through its row.
OSTREL_FUZZ_TARGET(device_commands) {
  auto j = parseFirstJson(fuzz::text(data, size));
  if (!j || !j->is_object()) return;
  static Dispatch* d = new Dispatch();  // one table for the whole run, as in the player
  const auto reply = decodeAs<CommandsResponse>(*j);
  for (const Command& cmd : reply.commands) {
    if (cmd.id.empty()) continue;
    CommandOutcome done = d->dispatcher.execute("fuzz-token", cmd);
    OSTREL_FUZZ_CHECK(done.result.is_object(), done.result.dump(-1, ' ', false, Json::error_handler_t::replace));
    // The report must be writable, whatever the payload held.
    (void)done.result.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}
