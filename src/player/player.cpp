#include "player/player.hpp"

#include <filesystem>

#include "app/identity.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace ostrel {

namespace fs = std::filesystem;

Player::Player(Config c, std::string path, PlayerHooks hooks)
    : cfg(std::move(c)), cfgPath(std::move(path)), hooks_(std::move(hooks)) {
  if (!hooks_.clock) hooks_.clock = &systemClock();
  client = std::make_unique<ApiClient>(cfg.apiBaseUrl);
  state.StartedAt = hooks_.clock->now();
  cacheDir_ = cfg.cacheDir;
}

Player::~Player() = default;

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
  Config copy = configSnapshot();
  return ostrel::saveConfig(cfgPath, copy);
}

Result<void> Player::prepare() {
  std::string id = detectDeviceId();
  std::string name = detectDeviceName();
  std::string defaultCache = platformDefaults().CacheDir;
  updateConfig([&](Config& c) {
    if (c.deviceId.empty()) c.deviceId = id;
    if (c.deviceName.empty()) c.deviceName = name;
    if (c.cacheDir.empty()) c.cacheDir = defaultCache;
    cacheDir_ = c.cacheDir;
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
  // The kiosk browser renderer arrives with playback; until then every
  // configuration renders to the console.
  return std::make_unique<ConsoleRenderer>();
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
  if (renderer && renderer->isChromium()) renderer->Stop();
  say("exit hotkey: kiosk paused to desktop for {}", formatDuration(d));
}

void Player::resumeKiosk() {
  {
    std::lock_guard lk(lock);
    kioskPausedUntil = TimePoint{};
  }
  if (hooks_.lockKioskShell) hooks_.lockKioskShell();
  if (renderer && renderer->isChromium()) {
    if (auto r = renderer->EnsureRunning(shellPagePath()); !r) say("kiosk resume error: {}", r.error().message());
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

Result<void> Player::Run(const Context& ctx) {
  if (auto r = prepare(); !r) return r;
  renderer = buildRenderer();
  if (renderer->isChromium()) {
    // The browser comes with playback.
  }
  // Blocks until the device holds a token, pairing if needed.
  ensureToken(ctx);
  repaintQueue_ = std::make_unique<SignalQueue>();
  repaintNow.store(repaintQueue_.get());
  // The background loops and the playback loop join here as they land; until
  // then the player holds its place until it is told to stop.
  ctx.wait();
  return fail(*ctx.err());
}

}  // namespace ostrel
