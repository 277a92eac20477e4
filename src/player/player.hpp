#pragma once
// The player's composition root: it builds the components, wires them to one
// another and runs the background services until the run ends. The work
// itself lives in the components.
#include <memory>
#include <optional>
#include <string>

#include "api/client.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/service.hpp"
#include "config/config_store.hpp"
#include "player/ai_triggers.hpp"
#include "player/content_cache.hpp"
#include "device/device_state.hpp"
#include "player/device_token.hpp"
#include "device/actions.hpp"
#include "device/commands.hpp"
#include "device/health.hpp"
#include "device/metrics.hpp"
#include "device/screen_checks.hpp"
#include "player/kiosk_control.hpp"
#include "player/kiosk_watchdog.hpp"
#include "player/playback.hpp"
#include "player/shell_state.hpp"
#include "remote/session.hpp"
#include "render/renderer.hpp"
#include "update/updater.hpp"
#include "vision/ai_override.hpp"
#include "vision/camera_capture.hpp"
#include "vision/ffmpeg_provision.hpp"
#include "vision/previews.hpp"
#include "vision/sidecars.hpp"
#include "vision/vision_cameras.hpp"

namespace ostrel {

struct PlayerOptions {
  // Wall time, steady time and every wait of the player; must outlive it.
  const Clock* clock = &systemClock();
  // The kiosk shell lockdown that pauses lift; its taskbar guard runs with
  // the player's services. None on a machine without one.
  kiosk::KioskShell* kioskShell = nullptr;
  // The machine as device management sees it; the real one when absent.
  DeviceActions* actions = nullptr;
  SystemMetrics* metrics = nullptr;
  // Relaunches the player for the restart command; the detached relaunch
  // when absent.
  std::function<void()> restartPlayer;
  // The self-update's machine (executable, staging folder, relaunch); the
  // real one when absent.
  std::optional<UpdaterOptions> update;
  // Called once on the run's thread as soon as the kiosk browser has been
  // launched (or its launch has failed), before pairing: what the screen
  // does not need for its first picture starts here instead of ahead of it.
  std::function<void()> kioskUp;
};

class Player {
public:
  static std::unique_ptr<Player> NewPlayer(Config cfg, std::string cfgPath, PlayerOptions options = {});
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Prepares, brings the screen up, pairs if needed, then runs the services
  // (playback first) until ctx ends or playback fails; returns playback's
  // result.
  Result<void> Run(const Context& ctx);

  // Fills in the device's identity, makes the cache folders and saves the
  // configuration.
  Result<void> prepare();

  // Where every pause and resume of the kiosk goes, whoever asks.
  KioskControl& kiosk() { return *kiosk_; }

private:
  Player(Config cfg, std::string cfgPath, PlayerOptions options);

  const Clock& clock_;
  ConfigStore config_;
  std::unique_ptr<ApiClient> client_;
  std::unique_ptr<ShellStateWriter> shell_;
  DeviceState deviceState_;
  std::unique_ptr<DeviceToken> token_;
  std::unique_ptr<ContentCache> content_;
  std::unique_ptr<Playback> playback_;
  // After playback: its requests call into playback.
  std::unique_ptr<KioskControl> kiosk_;
  std::unique_ptr<DeviceActions> ownActions_;
  std::unique_ptr<SystemMetrics> ownMetrics_;
  DeviceActions* actions_ = nullptr;
  std::unique_ptr<JoinedDeviceHost> deviceHost_;
  std::unique_ptr<ScreenChecks> screenChecks_;
  std::unique_ptr<HealthReporter> health_;
  // The cameras with a running detector; camera frames come from their
  // detector.
  vision::VisionCameras visionCameras_;
  std::unique_ptr<vision::FfmpegProvision> ffmpeg_;
  std::unique_ptr<vision::CameraCapture> cameraCapture_;
  std::unique_ptr<CommandDispatcher> commands_;
  std::unique_ptr<Updater> updater_;
  // Remote support sessions: they outlive a run and end with the player.
  std::unique_ptr<remote::RemoteSupport> remoteSupport_;
  std::unique_ptr<vision::AiTriggers> aiTriggers_;
  // The people-counting detectors, which publish into visionCameras_.
  std::unique_ptr<vision::VisionSidecars> sidecars_;
  // Posters and live previews of the cameras with a detector.
  std::unique_ptr<vision::CameraPreviews> previews_;
  std::function<void()> kioskUp_;
  // Watches the kiosk's signs of life; built by Run for a kiosk renderer.
  std::unique_ptr<KioskWatchdog> watchdog_;
  // Last: its request tasks call into the kiosk control and the watchdog, so
  // it goes first.
  std::unique_ptr<class PlaybackBeacon> beacon_;
  // The relaunch a restart or an installed update asks for, a moment later.
  // Last, so that it goes first: a relaunch still waiting when the player
  // is torn down is dropped, never run against a process shutting down.
  SerialWorker respawns_{0, clock_};
};

}  // namespace ostrel
