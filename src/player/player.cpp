#include "player/player.hpp"

#include <filesystem>

#include "app/identity.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "render/beacon.hpp"
#include "render/kiosk_host.hpp"
#include "render/shell_page.hpp"

namespace ostrel {

namespace fs = std::filesystem;

Player::Player(Config c, std::string path, PlayerHooks hooks)
    : cfg(std::move(c)), cfgPath(std::move(path)), hooks_(std::move(hooks)) {
  if (!hooks_.clock) hooks_.clock = &systemClock();
  client = std::make_unique<ApiClient>(cfg.apiBaseUrl);
  state.StartedAt = hooks_.clock->now();
  // Fixed for the life of the Player: other tasks read it without the lock.
  if (cfg.cacheDir.empty()) cfg.cacheDir = platformDefaults().CacheDir;
  cacheDir_ = cfg.cacheDir;
}

Player::~Player() {
  beacon_.reset();
  // A resume the beacon ran while the playback loop was ending can start the
  // kiosk after the loop's own stop; the browser must not outlive the player.
  if (auto* r = dynamic_cast<ChromiumRenderer*>(currentRenderer()); r && !r->currentUrl().empty())
    r->Stop();
}

std::unique_ptr<Player> Player::NewPlayer(Config cfg, std::string cfgPath, PlayerHooks hooks) {
  return std::unique_ptr<Player>(new Player(std::move(cfg), std::move(cfgPath), std::move(hooks)));
}

Config Player::configSnapshot() const {
  std::lock_guard lk(lock);
  return cfg;
}

void Player::updateConfig(const std::function<void(Config&)>& change) {
  std::lock_guard lk(lock);
  change(cfg);
}

Result<void> Player::saveConfig() {
  // Snapshot and write under one save lock: a later change is never
  // overwritten by an earlier snapshot that lost the race to the file.
  std::lock_guard save(saveMu_);
  const Config before = configSnapshot();
  Config copy = before;
  auto r = ostrel::saveConfig(cfgPath, copy);
  // What the save repaired (a browser found only now, say) holds for the
  // running record too; a field changed meanwhile keeps its newer value.
  updateConfig([&](Config& c) {
    auto repair = [](auto& field, const auto& was, const auto& repaired) {
      if (field == was) field = repaired;
    };
    repair(c.apiBaseUrl, before.apiBaseUrl, copy.apiBaseUrl);
    repair(c.platform, before.platform, copy.platform);
    repair(c.cacheDir, before.cacheDir, copy.cacheDir);
    repair(c.renderer, before.renderer, copy.renderer);
    repair(c.heartbeatIntervalSeconds, before.heartbeatIntervalSeconds, copy.heartbeatIntervalSeconds);
    repair(c.playlistIntervalSeconds, before.playlistIntervalSeconds, copy.playlistIntervalSeconds);
    repair(c.commandIntervalSeconds, before.commandIntervalSeconds, copy.commandIntervalSeconds);
    repair(c.healthIntervalSeconds, before.healthIntervalSeconds, copy.healthIntervalSeconds);
    repair(c.updateIntervalHours, before.updateIntervalHours, copy.updateIntervalHours);
    repair(c.chromiumPath, before.chromiumPath, copy.chromiumPath);
  });
  return r;
}

Result<void> Player::prepare() {
  std::string id = detectDeviceId();
  std::string name = detectDeviceName();
  updateConfig([&](Config& c) {
    if (c.deviceId.empty()) c.deviceId = id;
    if (c.deviceName.empty()) c.deviceName = name;
    if (c.cacheDir.empty()) c.cacheDir = cacheDir_;
  });
  if (auto r = ensureCacheDirs(); !r) return r;
  return saveConfig();
}

Result<void> Player::ensureCacheDirs() {
  for (const char* sub : {"layouts", "media", "chromium"}) {
    if (auto r = makeDirs(fs::path(cacheDir_) / sub); !r) return r;
  }
  return {};
}

std::unique_ptr<Renderer> Player::buildRenderer() const {
  Config c = configSnapshot();
  if (toLower(c.renderer) == "chromium")
    return std::make_unique<ChromiumRenderer>(c.chromiumPath, (fs::path(cacheDir_) / "chromium").string());
  return std::make_unique<ConsoleRenderer>();
}

Renderer* Player::currentRenderer() const {
  std::lock_guard lk(rendererMu_);
  return renderer.get();
}

std::string Player::shellPagePath() const { return (fs::path(cacheDir_) / "playlist.html").string(); }

bool Player::windowActive(const TimePoint& until) const {
  std::lock_guard lk(lock);
  return !isZero(until) && hooks_.clock->now() < until;
}

bool Player::testContentActive() const { return windowActive(testContentUntil); }
bool Player::aiOverrideActive() const { return windowActive(aiOverrideUntil); }
bool Player::kioskPausedActive() const { return windowActive(kioskPausedUntil); }

void Player::pauseKiosk(std::chrono::nanoseconds d) {
  {
    std::lock_guard lk(lock);
    kioskPausedUntil = hooks_.clock->now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  if (hooks_.unlockKioskShell) hooks_.unlockKioskShell();
  if (Renderer* r = currentRenderer(); r && r->isChromium()) r->Stop();
  say("exit hotkey: kiosk paused to desktop for {}", formatDuration(d));
}

void Player::resumeKiosk() {
  {
    std::lock_guard lk(lock);
    kioskPausedUntil = TimePoint{};
  }
  if (hooks_.lockKioskShell) hooks_.lockKioskShell();
  if (Renderer* r = currentRenderer(); r && r->isChromium()) {
    if (auto e = r->EnsureRunning(shellPagePath()); !e) say("kiosk resume error: {}", e.error().message());
  }
  signalRepaint();
}

void Player::signalRepaint() {
  if (SignalQueue* q = repaintNow.load()) q->trySend();
}

Result<void> Player::sleepCtx(const Context& ctx, std::chrono::nanoseconds d) const {
  if (hooks_.sleep) return hooks_.sleep(ctx, d);
  return ctx.sleep(std::chrono::duration_cast<Clock::duration>(d));
}

std::string Player::guardedSys(const std::function<Result<void>()>& action) {
  bool allowed;
  {
    std::lock_guard lk(lock);
    allowed = cfg.allowSystemCommands;
  }
  if (!allowed) return "system commands disabled";
  return runSys(action);
}

std::string Player::runSys(const std::function<Result<void>()>& action) {
  auto r = action();
  return r ? std::string() : r.error().message();
}

void Player::reportPlayed(const std::string& id, int seconds) {
  auto token = usableToken();
  if (!token) return;  // no token: the report is dropped
  TimePoint started = now() - std::chrono::seconds(seconds);
  if (auto r = client->ReportPlayback(*token, id, "PLAYLIST", seconds, started); !r)
    say("playback report error (best-effort): {}", r.error().message());
}

Result<void> Player::Run(const Context& ctx) {
  if (auto r = prepare(); !r) return r;
  {
    auto built = buildRenderer();
    std::lock_guard lk(rendererMu_);
    renderer = std::move(built);
  }
  if (renderer->isChromium()) {
    auto* chromium = static_cast<ChromiumRenderer*>(renderer.get());
    platformKillStaleKiosk(chromium->ProfileDir, chromium->Path);
    if (auto r = writePlaylistShell(shellPagePath()); !r) {
      say("shell write error: {}", r.error().message());
    } else if (auto s = renderer->EnsureRunning(shellPagePath()); !s) {
      say("chromium start error: {}", s.error().message());
    }
  }
  beaconPort.store(startPlaybackBeacon(
      beacon_, beaconKey(), [this](const std::string& id, int seconds) { reportPlayed(id, seconds); },
      [this] { pauseKiosk(std::chrono::minutes(10)); }, [this] { resumeKiosk(); }));

  // Blocks until the device holds a token, pairing if needed.
  ensureToken(ctx);
  repaintQueue_ = std::make_unique<SignalQueue>();
  repaintNow.store(repaintQueue_.get());
  if (renderer->isChromium()) return playbackLoopChromium(ctx);
  return playbackLoop(ctx);
}

}  // namespace ostrel
