#include "player/player.hpp"

#include <filesystem>
#include <optional>

#include "base/log.hpp"
#include "base/service.hpp"
#include "base/text.hpp"
#include "config/log_capture.hpp"
#include "platform/identity.hpp"
#include "platform/respawn.hpp"
#include "platform/system.hpp"
#include "platform/tools.hpp"
#include "render/beacon.hpp"
#include "render/kiosk_host.hpp"
#include "render/shell_page.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

// The cache folder is fixed for the life of the player: every component
// that reads it gets it once, here.
Config withCacheDir(Config c) {
  if (c.cacheDir.empty()) c.cacheDir = platformDefaults().CacheDir;
  return c;
}

}  // namespace

// Device management's view of the player: the token, and the shell state for
// a page that takes the screen over for a while.
class PlayerDeviceHost final : public DeviceHost {
public:
  PlayerDeviceHost(DeviceToken& token, Playback& playback, const ShellStateWriter& shell)
      : token_(token), playback_(playback), shell_(shell) {}
  void ensureToken(const Context& ctx) override { token_.ensureToken(ctx); }
  void renewTokenIfNeeded() override { token_.renewTokenIfNeeded(); }
  std::optional<std::string> usableToken() const override { return token_.usableToken(); }
  void invalidateToken(const std::string& reason) override { token_.invalidateToken(reason); }
  void showTakeover(TimePoint until, const std::string& id, const std::string& url,
                    int64_t durationSeconds) override {
    playback_.setTestContentUntil(until);
    PlaylistShell shell;
    shell.items.push_back(PlaylistShellItem{id, url, durationSeconds});
    shell_.write(shell);
  }

private:
  DeviceToken& token_;
  Playback& playback_;
  const ShellStateWriter& shell_;
};

namespace {

// The restart command's relaunch: a moment later, so that its report goes
// out first, on the player's worker, which ends the process.
void restartSoon(SerialWorker& respawns) {
  respawns.postAfter(std::chrono::seconds(2), [] { platform::respawnDetached([] { flushLogCapture(); }); },
                     "respawn");
}

// The relaunch onto an installed build: after the command's final report
// has gone out.
void relaunchSoon(SerialWorker& respawns) {
  respawns.postAfter(std::chrono::milliseconds(1500),
                     [] { platform::respawnDetached([] { flushLogCapture(); }); }, "respawn");
}

}  // namespace

Player::Player(Config cfg, std::string cfgPath, PlayerOptions options)
    : clock_(options.clock ? *options.clock : systemClock()),
      config_(withCacheDir(std::move(cfg)), std::move(cfgPath)),
      deviceState_(clock_.now()) {
  const Config c = config_.snapshot();
  client_ = std::make_unique<ApiClient>(c.apiBaseUrl);
  shell_ = std::make_unique<ShellStateWriter>(c.cacheDir, clock_);
  token_ = std::make_unique<DeviceToken>(config_, *client_, *shell_, clock_);
  content_ = std::make_unique<ContentCache>(c.cacheDir, *client_, *token_, downloadLimitsFor(c.maxMediaMB));
  playback_ = std::make_unique<Playback>(config_, *client_, *token_, *content_, *shell_, clock_,
                                         options.kioskShell);
  kioskShell_ = options.kioskShell;

  if (options.actions) {
    actions_ = options.actions;
  } else {
    ownActions_ = makeSystemActions(systemRunner(), [] { return platform::ffmpegBin(); });
    actions_ = ownActions_.get();
  }
  SystemMetrics* metrics = options.metrics;
  if (!metrics) {
    ownMetrics_ = makeSystemMetrics(systemRunner());
    metrics = ownMetrics_.get();
  }
  deviceHost_ = std::make_unique<PlayerDeviceHost>(*token_, *playback_, *shell_);
  ConfigStore* config = &config_;
  screenChecks_ = std::make_unique<ScreenChecks>(*client_, *deviceHost_, *actions_, clock_, c.cacheDir,
                                                 [config] { return config->snapshot().deviceName; });
  // The configured platform name, the one pairing sends: the service sees
  // one name for the device.
  health_ = std::make_unique<HealthReporter>(*client_, *deviceHost_, deviceState_, *metrics, clock_,
                                             HealthSources{.platform = c.platform,
                                                           .dataFolder = platform::dataFolder(),
                                                           .ffmpegBin = [] { return platform::ffmpegBin(); },
                                                           .detectorBin = [] { return platform::detectorBin(); }});
  std::function<void()> relaunchAfterUpdate =
      options.restartPlayer ? options.restartPlayer : std::function<void()>([this] { relaunchSoon(respawns_); });
  commands_ = std::make_unique<CommandDispatcher>(CommandDeps{
      .client = *client_,
      .host = *deviceHost_,
      .config = config_,
      .state = deviceState_,
      .actions = *actions_,
      .screen = *screenChecks_,
      .logSnapshot = [] { return logBuffer().snapshot(); },
      .restartPlayer = options.restartPlayer ? std::move(options.restartPlayer)
                                             : std::function<void()>([this] { restartSoon(respawns_); }),
  });
  DeviceToken* token = token_.get();
  updater_ = std::make_unique<Updater>(
      UpdaterDeps{.client = *client_, .config = config_, .usableToken = [token] { return token->usableToken(); }},
      options.update ? std::move(*options.update) : systemUpdaterOptions());
  commands_->setHandler("UPDATE_PLAYER", [this, relaunchAfterUpdate](CommandCall& call) {
    auto out = updater_->runUpdateCommand(call.token, [&](const Json& progress) {
      // What becomes of a progress report does not change the update.
      (void)client_->ReportCommand(call.token, call.id, "ACKED", progress, "");
    });
    call.result = std::move(out.result);
    call.error = std::move(out.error);
    if (out.relaunch) commands_->afterReport(relaunchAfterUpdate);
  });
}

Player::~Player() { beacon_.reset(); }

std::unique_ptr<Player> Player::NewPlayer(Config cfg, std::string cfgPath, PlayerOptions options) {
  return std::unique_ptr<Player>(new Player(std::move(cfg), std::move(cfgPath), std::move(options)));
}

Result<void> Player::prepare() {
  std::string id = detectDeviceId();
  std::string name = detectDeviceName();
  config_.update([&](Config& c) {
    if (c.deviceId.empty()) c.deviceId = id;
    if (c.deviceName.empty()) c.deviceName = name;
    if (c.cacheDir.empty()) c.cacheDir = content_->cacheDir();
  });
  if (auto r = content_->ensureCacheDirs(); !r) return r;
  return config_.save();
}

std::unique_ptr<Renderer> Player::buildRenderer() const {
  Config c = config_.snapshot();
  if (toLower(c.renderer) == "chromium")
    return std::make_unique<ChromiumRenderer>(c.chromiumPath, (fs::path(content_->cacheDir()) / "chromium").string());
  return std::make_unique<ConsoleRenderer>();
}

Result<void> Player::Run(const Context& ctx) {
  if (auto r = prepare(); !r) return r;
  // The executable that the last update replaced is no longer running.
  updater_->cleanupOldBinary();
  playback_->setRenderer(buildRenderer());
  Renderer* renderer = playback_->currentRenderer();
  // Camera captures and detectors of an earlier run would keep the cameras
  // busy.
  actions_->killStaleDetector();
  actions_->killStaleFfmpeg();
  if (renderer->isChromium()) {
    auto* chromium = static_cast<ChromiumRenderer*>(renderer);
    platformKillStaleKiosk(chromium->ProfileDir, chromium->Path);
    if (auto r = writePlaylistShell(playback_->shellPagePath()); !r) {
      say("shell write error: {}", r.error().message());
    } else if (auto s = renderer->EnsureRunning(playback_->shellPagePath()); !s) {
      say("chromium start error: {}", s.error().message());
    }
  }
  Playback* playback = playback_.get();
  if (renderer->isChromium()) {
    auto* chromium = static_cast<ChromiumRenderer*>(renderer);
    watchdog_ = std::make_unique<KioskWatchdog>(
        clock_, KioskWatch{
                    // Stopped (paused to the desktop, switched off) or never
                    // started: nothing to watch.
                    [chromium] { return !chromium->currentUrl().empty(); },
                    [chromium](const std::string& why) {
                      if (auto r = chromium->Restart(why); !r) say("kiosk watchdog: {}", r.error().message());
                    },
                });
  }
  KioskWatchdog* watchdog = watchdog_.get();
  const int beaconPort = startPlaybackBeacon(
      beacon_, beaconKey(), [playback](const std::string& id, int seconds) { playback->reportPlayed(id, seconds); },
      [playback] { playback->pauseKiosk(std::chrono::minutes(10)); }, [playback] { playback->resumeKiosk(); },
      [watchdog](const std::string& item) {
        if (watchdog) watchdog->noteAlive(item);
      });
  shell_->setBeaconPort(beaconPort);
  // Without the beacon the page has no way to speak, and its silence would
  // mean nothing.
  if (beaconPort == 0) watchdog_.reset();

  // Blocks until the device holds a token, pairing if needed.
  token_->ensureToken(ctx);

  // The run ends with playback: its result is the run's.
  Context run = ctx.child();
  std::optional<Result<void>> result;
  ServiceGroup services(run);
  services.add(makeService("playback", [&](const Context& c) {
    struct EndRun {
      const Context& run;
      ~EndRun() { run.cancel(); }
    } endRun{run};
    result = playback->run(c);
  }));
  const Config c = config_.snapshot();
  services.add(health_->heartbeatService(std::chrono::seconds(c.heartbeatIntervalSeconds)));
  services.add(health_->healthService(std::chrono::seconds(c.healthIntervalSeconds)));
  services.add(commands_->service(std::chrono::seconds(c.commandIntervalSeconds)));
  services.add(updater_->service());
  if (watchdog_) services.add(makeService("kiosk watchdog", [this](const Context& c) { watchdog_->run(c); }));
  services.start();
  run.wait();
  services.stop();
  if (!result) return fail("playback stopped");
  return *result;
}

}  // namespace ostrel
