#include "device/commands.hpp"

#include <cmath>

#include "api/api_error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace ostrel {

namespace {

constexpr std::chrono::seconds kRtspProbeTimeout{8};
constexpr int64_t kDefaultTestSeconds = 20;

// A number truncated toward zero, held to a range any integer type can
// take: a payload may carry 1e300.
int64_t truncated(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kLimit = 9007199254740992.0;  // 2^53
  return static_cast<int64_t>(std::trunc(std::clamp(v, -kLimit, kLimit)));
}

// The pieces between line feeds, a final line feed ending the last line
// rather than starting an empty one.
int64_t countLines(const std::string& text) {
  if (text.empty()) return 0;
  int64_t n = 0;
  for (char c : text) n += c == '\n';
  return text.back() == '\n' ? n : n + 1;
}

}  // namespace

std::optional<double> payloadNumber(const Json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::string> payloadString(const Json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> payloadBool(const Json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

CommandDispatcher::CommandDispatcher(CommandDeps deps) : d_(std::move(deps)) { addRows(); }

void CommandDispatcher::setHandler(const std::string& type, Handler handler) {
  rows_[toUpper(type)] = std::move(handler);
}

void CommandDispatcher::afterReport(std::function<void()> job) { afterReport_ = std::move(job); }

std::string CommandDispatcher::guardedSys(const std::function<Result<void>()>& action) const {
  if (!d_.config.snapshot().allowSystemCommands) return "system commands disabled";
  return runSys(action);
}

std::string CommandDispatcher::runSys(const std::function<Result<void>()>& action) {
  auto r = action();
  return r ? std::string() : r.error().message();
}

void CommandDispatcher::addRows() {
  rows_["RE_PAIR"] = [this](CommandCall& c) {
    d_.config.update([](Config& cfg) {
      cfg.token.clear();
      cfg.tokenExpiresAt.clear();
      cfg.pairingCode.clear();
      cfg.pairingExpiresAt.clear();
      cfg.pairingSecret.clear();
    });
    (void)d_.config.save();
    c.result["repairing"] = true;
  };
  rows_["GET_LOGS"] = [this](CommandCall& c) {
    std::string text = d_.logSnapshot ? d_.logSnapshot() : std::string();
    int64_t lines = 0;
    if (text.empty()) text = "(no logs captured yet)";
    else lines = countLines(text);
    if (auto r = d_.client.UploadLogs(c.token, text); !r) {
      c.error = r.error().message();
      return;
    }
    c.result["uploaded"] = true;
    c.result["lines"] = lines;
  };
  rows_["SYNC_TIME"] = [this](CommandCall& c) { c.error = guardedSys([this] { return d_.actions.syncTime(); }); };
  rows_["TEST_RTSP"] = [this](CommandCall& c) {
    auto url = payloadString(c.payload, "streamUrl");
    if (!url) {
      c.error = "streamUrl missing";
      return;
    }
    RtspProbeResult r = d_.probe(*url, kRtspProbeTimeout);
    c.result["ok"] = r.Ok;
    c.result["authRequired"] = r.AuthRequired;
    c.result["detail"] = r.Detail;
  };
  rows_["SCREENSHOT"] = [this](CommandCall& c) {
    auto r = d_.screen.captureAndUploadScreenshot(c.token);
    if (!r) {
      c.error = r.error().message();
      return;
    }
    c.result["uploaded"] = true;
    c.result["detail"] = *r;
  };
  rows_["SET_VOLUME"] = [this](CommandCall& c) {
    auto v = payloadNumber(c.payload, "volume");
    const int64_t level = v ? truncated(*v) : d_.state.snapshot().volume;
    const int clamped = static_cast<int>(std::clamp<int64_t>(level, 0, 100));
    c.error = guardedSys([&] { return d_.actions.setVolume(clamped); });
    if (c.error.empty()) d_.state.setVolume(static_cast<int>(std::clamp<int64_t>(level, INT32_MIN, INT32_MAX)));
    c.result["volume"] = level;
  };
  rows_["CLEAR_CACHE"] = [this](CommandCall& c) {
    ClearCacheResult r = d_.screen.clearCache();
    c.result["removedFiles"] = r.removed;
    if (r.firstError) c.error = r.firstError->message();
  };
  rows_["LIST_CAMERAS"] = [this](CommandCall& c) {
    Json list = Json::array();
    for (const Camera& cam : d_.actions.listCameras()) list.push_back(cameraJson(cam));
    c.result["count"] = list.size();
    c.result["cameras"] = std::move(list);
  };
  rows_["CAMERA_SNAPSHOT"] = [this](CommandCall& c) {
    const std::string id = payloadString(c.payload, "cameraId").value_or("");
    const std::string url = payloadString(c.payload, "streamUrl").value_or("");
    const std::string device = payloadString(c.payload, "deviceName").value_or("");
    if (id.empty() || (url.empty() && device.empty())) {
      c.error = "cameraId and a streamUrl or deviceName required";
      return;
    }
    if (!d_.cameraSnapshot) {
      c.error = "unsupported command";
      return;
    }
    auto r = d_.cameraSnapshot(c.token, id, url, device);
    if (!r) {
      c.error = r.error().message();
      return;
    }
    c.result["uploaded"] = true;
    c.result["detail"] = *r;
  };
  rows_["TEST_CONTENT"] = [this](CommandCall& c) {
    auto v = payloadNumber(c.payload, "durationSeconds");
    const int64_t seconds = v ? truncated(*v) : kDefaultTestSeconds;
    const std::string url = payloadString(c.payload, "url").value_or("");
    if (auto r = d_.screen.showTestContent(url, seconds); !r) {
      c.error = r.error().message();
      return;
    }
    c.result["durationSeconds"] = seconds;
  };
  rows_["SCREEN_POWER"] = [this](CommandCall& c) {
    const bool power = payloadBool(c.payload, "power").value_or(true);
    c.error = guardedSys([&] { return d_.actions.screenPower(power); });
    if (c.error.empty()) d_.state.setScreenPower(power);
    c.result["power"] = power;
  };
  rows_["SET_TIMEZONE"] = [this](CommandCall& c) {
    auto zone = payloadString(c.payload, "timezone");
    if (!zone) {
      c.error = "timezone missing";
      return;
    }
    c.error = guardedSys([&] { return d_.actions.setTimezone(*zone); });
    if (c.error.empty()) d_.state.setTimezone(*zone);
    c.result["timezone"] = *zone;
  };
  rows_["REBOOT_DEVICE"] = [this](CommandCall& c) { c.error = runSys([this] { return d_.actions.reboot(); }); };
  rows_["RESTART_PLAYER"] = [this](CommandCall& c) {
    c.error = runSys([this]() -> Result<void> {
      if (d_.restartPlayer) d_.restartPlayer();
      return {};
    });
  };
}

CommandOutcome CommandDispatcher::execute(const std::string& token, const Command& cmd) {
  CommandOutcome out;
  const std::string type = toUpper(cmd.type);
  const Json payload = cmd.payload.is_object() ? cmd.payload : Json::object();
  afterReport_ = nullptr;
  if (auto it = rows_.find(type); it == rows_.end()) {
    out.error = "unsupported command";
  } else {
    CommandCall call{token, cmd.id, payload, out.result, out.error, afterReport_};
    try {
      it->second(call);
    } catch (const std::exception& e) {
      // One faulty command must not stall the queue: it is reported failed.
      out.error = e.what();
      if (out.error.empty()) out.error = "command failed";
    }
  }
  out.afterReport = std::exchange(afterReport_, nullptr);
  return out;
}

void CommandDispatcher::handleCommand(const std::string& token, const Command& cmd) {
  if (cmd.id.empty()) return;
  CommandOutcome done = execute(token, cmd);
  auto r = d_.client.ReportCommand(token, cmd.id, done.error.empty() ? "COMPLETED" : "FAILED", done.result,
                                   done.error);
  if (!r) {
    if (isAuthError(r.error())) {
      d_.host.invalidateToken("command report auth failed", token);
      return;
    }
    say("command report error: {}", r.error().message());
  }
  if (done.afterReport) done.afterReport();
}

void CommandDispatcher::tick(const Context& ctx) {
  d_.host.ensureToken(ctx);
  auto token = d_.host.usableToken();
  if (!token || ctx.done()) return;
  auto reply = d_.client.GetCommands(*token);
  if (!reply) {
    if (isAuthError(reply.error())) d_.host.invalidateToken("command poll auth failed", *token);
    else say("command poll error: {}", reply.error().message());
    return;
  }
  for (const Command& cmd : reply->commands) {
    // What is left stays queued at the service for the next run.
    if (ctx.done()) return;
    handleCommand(*token, cmd);
  }
}

std::unique_ptr<Service> CommandDispatcher::service(Duration period) {
  return makeService("commands", [this, period](const Context& ctx) {
    runPeriodic(ctx, "commands", period, [&] { tick(ctx); });
  });
}

}  // namespace ostrel
