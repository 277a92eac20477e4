#pragma once
// The one run-time object of the player process.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "api/client.hpp"
#include "api/records.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/signal_queue.hpp"
#include "base/timefmt.hpp"
#include "config/config.hpp"
#include "player/content_cache.hpp"
#include "player/shell_state.hpp"
#include "render/renderer.hpp"

namespace ostrel {

struct PlayerState {
  TimePoint StartedAt;
  bool ScreenPower = true;
  int Volume = 50;
  std::string Timezone = "UTC";
};

// What the Player needs from outside that tests replace.
struct PlayerHooks {
  // The clock of the token and window tests.
  const WallClock* clock = &systemClock();
  // Every wait of the pairing flow and the loops goes through here.
  std::function<Result<void>(const Context&, std::chrono::nanoseconds)> sleep;
  // Kiosk shell lockdown (taskbar, policies); no-ops until that lands.
  std::function<void()> unlockKioskShell;
  std::function<void()> lockKioskShell;
};

class Player {
public:
  static std::unique_ptr<Player> NewPlayer(Config cfg, std::string cfgPath, PlayerHooks hooks = {});
  ~Player();

  // Prepares, brings the screen up, pairs if needed, starts the loops and runs
  // playback until ctx ends.
  Result<void> Run(const Context& ctx);

  Result<void> prepare();
  Result<void> ensureCacheDirs();
  std::unique_ptr<Renderer> buildRenderer() const;
  // The renderer as other tasks see it (the single-instance guard may ask for
  // a resume while the run is still building it).
  Renderer* currentRenderer() const;

  bool testContentActive() const;
  bool aiOverrideActive() const;
  bool kioskPausedActive() const;
  void pauseKiosk(std::chrono::nanoseconds d);
  void resumeKiosk();
  void signalRepaint();
  Result<void> sleepCtx(const Context& ctx, std::chrono::nanoseconds d) const;

  // The text of a guarded device action: "" on success.
  std::string guardedSys(const std::function<Result<void>()>& action);
  std::string runSys(const std::function<Result<void>()>& action);

  // Pairing and token.
  std::pair<std::string, std::string> getToken() const;  // token, expiry
  void ensureToken(const Context& ctx);
  Result<void> pairingFlow(const Context& ctx);
  void renewTokenIfNeeded();
  void invalidateToken(const std::string& reason);
  bool tokenExpired(const std::string& expiresAt) const;
  bool pairCodeExpired(const std::string& expiresAt) const;
  bool tokenNeedsRenewal(const std::string& expiresAt) const;
  // A non-empty token that is not about to expire.
  bool hasUsableToken() const;
  // The token when it is usable, read once: checking and then reading again
  // could send a token cleared in between.
  std::optional<std::string> usableToken() const;

  // Content cache.
  Result<PreparedPage> prepareLayoutHtml(const PlaylistItem& item);
  Result<Layout> loadLayout(const std::string& layoutId);
  Result<std::map<std::string, std::string>> ensureAssets(const Layout& layout);
  Result<std::string> ensureMedia(const std::string& assetId);
  // The complete cached file of an asset, whatever its extension.
  std::optional<std::string> cachedMediaFile(const std::string& assetId) const;

  // Playback.
  Result<void> playbackLoopChromium(const Context& ctx);
  Result<void> playbackLoop(const Context& ctx);
  Result<void> playItem(const Context& ctx, const PlaylistItem& item);
  void savePlaylistCache(const PlaylistResponse& reply);
  std::optional<PlaylistResponse> loadPlaylistCache() const;
  std::string playlistCachePath() const;
  // Sends a playback report for an item the shell page showed in full.
  void reportPlayed(const std::string& id, int seconds);

  // Saves a consistent copy of the record to cfgPath; saves never interleave.
  Result<void> saveConfig();
  // A consistent copy of the configuration record.
  Config configSnapshot() const;
  // Changes the record under the Player's lock.
  void updateConfig(const std::function<void(Config&)>& change);

  const std::string& cacheDir() const { return cacheDir_; }
  std::string shellPagePath() const;
  // Writes playlist.json with this Player's beacon port, the process's beacon
  // key and the current time; failures are ignored (player/shell_state.cpp).
  void writeShellState(const PlaylistShell& shell);
  TimePoint now() const { return hooks_.clock->now(); }

  // Fields, in the order of the design.
  Config cfg;
  std::string cfgPath;
  std::unique_ptr<ApiClient> client;
  std::unique_ptr<Renderer> renderer;
  PlayerState state;
  mutable std::mutex lock;
  std::mutex updateMu;
  bool pairingInProgress = false;
  TimePoint lastRenewAttempt{};
  bool refreshUnsupported = false;
  TimePoint testContentUntil{};
  TimePoint aiOverrideUntil{};
  std::string aiOverrideLayout;
  std::atomic<SignalQueue*> repaintNow{nullptr};
  std::atomic<int> beaconPort{0};
  std::mutex visionMu;
  std::set<std::string> visionCameras;
  TimePoint kioskPausedUntil{};
  std::mutex remoteSupportMu;
  std::function<void()> remoteSupportCancel;
  uint64_t remoteSupportGeneration = 0;

private:
  Player(Config c, std::string path, PlayerHooks hooks);
  bool windowActive(const TimePoint& until) const;
  // Waits for the period, a repaint signal or the end of ctx; "cancelled" in
  // the last case.
  std::string waitRepaint(const Context& ctx, std::chrono::nanoseconds period);

  PlayerHooks hooks_;
  std::string cacheDir_;  // fixed once prepared
  std::mutex saveMu_;
  mutable std::mutex rendererMu_;
  std::unique_ptr<SignalQueue> repaintQueue_;
  // Last: its request tasks call into the Player, so it goes first.
  std::unique_ptr<class PlaybackBeacon> beacon_;
};

// The standby text of a playlist reply.
std::string standbyMessage(const PlaylistResponse& reply);

}  // namespace ostrel
