#include "player/player.hpp"

#include <optional>

#include "base/download_server.hpp"
#include "base/log.hpp"
#include "base/service.hpp"
#include "config/log_capture.hpp"
#include "platform/identity.hpp"
#include "platform/respawn.hpp"
#include "platform/system.hpp"
#include "platform/tools.hpp"
#include "remote/system_input.hpp"
#include "render/beacon.hpp"
#include "update/update_command.hpp"

namespace ostrel {

namespace {

// The cache folder is fixed for the life of the player: every component
// that reads it gets it once, here.
Config withCacheDir(Config c) {
  if (c.cacheDir.empty()) c.cacheDir = platformDefaults().CacheDir;
  return c;
}

}  // namespace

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
      deviceState_(clock_.now()),
      kioskUp_(std::move(options.kioskUp)) {
  const Config c = config_.snapshot();
  client_ = std::make_unique<ApiClient>(c.apiBaseUrl);
  shell_ = std::make_unique<ShellStateWriter>(c.cacheDir, clock_);
  token_ = std::make_unique<DeviceToken>(config_, *client_, *shell_, clock_);
  content_ = std::make_unique<ContentCache>(c.cacheDir, *client_, *token_, downloadLimitsFor(c.maxMediaMB));
  playback_ = std::make_unique<Playback>(config_, *client_, *token_, *content_, *shell_, clock_,
                                         options.kioskShell);
  kiosk_ = std::make_unique<KioskControl>(*playback_);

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
  deviceHost_ = std::make_unique<JoinedDeviceHost>(*token_, *playback_);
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
  DeviceActions* actions = actions_;
  vision::FfmpegProvisionDeps ffmpegDeps = vision::systemFfmpegProvisionDeps([actions] { actions->killStaleFfmpeg(); });
  ffmpegDeps.clock = &clock_;
  ffmpeg_ = std::make_unique<vision::FfmpegProvision>(std::move(ffmpegDeps));
  cameraCapture_ = std::make_unique<vision::CameraCapture>(vision::CameraCaptureDeps{
      .client = *client_, .cameras = visionCameras_, .ffmpeg = *ffmpeg_, .actions = *actions_,
      .cacheDir = c.cacheDir, .clock = &clock_});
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
      .cameraSnapshot =
          [capture = cameraCapture_.get()](const std::string& token, const std::string& id, const std::string& url,
                                           const std::string& device) {
            return capture->captureAndUploadCameraFrame(token, id, url, device);
          },
  });
  DeviceToken* token = token_.get();
  updater_ = std::make_unique<Updater>(
      UpdaterDeps{.client = *client_, .config = config_, .usableToken = [token] { return token->usableToken(); }},
      options.update ? std::move(*options.update) : systemUpdaterOptions());
  commands_->setHandler(kUpdateCommandType, updateCommandRow(*updater_, *client_, std::move(relaunchAfterUpdate)));
  remoteSupport_ = std::make_unique<remote::RemoteSupport>(remote::RemoteSupportDeps{
      .client = *client_,
      .config = config_,
      .usableToken = [token] { return token->usableToken(); },
      .invalidateToken = [token](const std::string& reason) { token->invalidateToken(reason); },
      .ffmpegBin = [] { return platform::ffmpegBin(); },
      .openInput = [] { return remote::openSystemInput(); },
      .clock = clock_,
      .dial = {},
      .streamDesktop = {}});
  commands_->setHandler(std::string(remote::kRemoteSupportStartType), remoteSupport_->commandRow());
  aiTriggers_ = makeAiTriggers(*client_, *token_, *content_, *playback_, clock_);
  sidecars_ = std::make_unique<vision::VisionSidecars>(
      vision::SidecarDeps{.client = *client_,
                          .config = config_,
                          .usableToken = [token] { return token->usableToken(); },
                          .invalidateToken = [token](const std::string& reason) { token->invalidateToken(reason); },
                          .actions = *actions_,
                          .published = visionCameras_,
                          .clock = clock_,
                          .downloadServer = std::string(downloadServer())},
      vision::systemSidecarOptions());
  vision::CameraCapture* capture = cameraCapture_.get();
  previews_ = std::make_unique<vision::CameraPreviews>(vision::PreviewDeps{
      .clock = clock_,
      .usableToken = [token] { return token->usableToken(); },
      .apiBaseUrl = [config] { return config->snapshot().apiBaseUrl; },
      .cameras = visionCameras_,
      .detectorFetch =
          [capture](const Context& ctx, const std::string& cameraId, std::string_view path, Duration timeout) {
            return capture->detectorFetch(cameraId, std::string(path),
                                          std::chrono::duration_cast<std::chrono::milliseconds>(timeout), &ctx);
          },
      .uploadCameraJpeg = [capture](const std::string& tok, const std::string& cameraId,
                                    std::string_view jpeg) { return capture->uploadCameraJpeg(tok, cameraId, jpeg); },
      .posterPeriod = vision::posterPeriodFromEnvironment(),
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

Result<void> Player::Run(const Context& ctx) {
  // The renderer first, so that the kiosk asks the screen's size beside the
  // rest of the preparation and its launch need not wait for the answer.
  const Config screen = config_.snapshot();
  playback_->setRenderer(makeRenderer(screen.renderer, screen.chromiumPath, content_->cacheDir()));
  if (KioskView* view = playback_->currentRenderer()->kiosk()) view->lookAhead();
  if (auto r = prepare(); !r) return r;
  // The executable that the last update replaced is no longer running.
  updater_->cleanupOldBinary();
  // ffmpeg and the people-counting detector are fetched in the background
  // when the machine has none; both return at once.
  ffmpeg_->kickFfmpegProvision();
  sidecars_->kickDetectorProvision();
  // Camera captures and detectors of an earlier run would keep the cameras
  // busy. Finding them reads the whole process list, which the screen need
  // not wait for: it goes on beside the kiosk's start, and nothing that uses
  // a camera starts before it is over.
  DeviceActions* actions = actions_;
  TaskGroup staleCameras;
  if (!staleCameras.spawn([actions] {
        actions->killStaleDetector();
        actions->killStaleFfmpeg();
      })) {
    actions->killStaleDetector();
    actions->killStaleFfmpeg();
  }
  playback_->bringUpKiosk();
  if (kioskUp_) kioskUp_();
  watchdog_ = watchKiosk(clock_, playback_->currentRenderer()->kiosk());
  Playback* playback = playback_.get();
  KioskControl* kiosk = kiosk_.get();
  KioskWatchdog* watchdog = watchdog_.get();
  const int beaconPort = startPlaybackBeacon(
      beacon_, beaconKey(), [playback](const std::string& id, int seconds) { playback->reportPlayed(id, seconds); },
      [kiosk] { kiosk->pause(); }, [kiosk] { kiosk->resume(); },
      [watchdog](const std::string& item) {
        if (watchdog) watchdog->noteAlive(item);
      });
  shell_->setBeaconPort(beaconPort);
  // Without the beacon the page has no way to speak, and its silence would
  // mean nothing.
  if (beaconPort == 0) watchdog_.reset();

  // Blocks until the device holds a token, pairing if needed.
  token_->ensureToken(ctx);
  staleCameras.join();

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
  services.add(aiTriggers_->service());
  services.add(sidecars_->service());
  services.add(previews_->posterService());
  services.add(previews_->previewProducerService());
  if (watchdog_) services.add(makeService("kiosk watchdog", [this](const Context& c) { watchdog_->run(c); }));
  services.start();
  run.wait();
  services.stop();
  if (!result) return fail("playback stopped");
  return *result;
}

}  // namespace ostrel
