#pragma once
// Playback: the playback loops, the playlist cache, the renderer, pauses of
// the kiosk and the windows in which something else owns the screen.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/client.hpp"
#include "api/records.hpp"
#include "base/context.hpp"
#include "base/signal_queue.hpp"
#include "config/config_store.hpp"
#include "device/host.hpp"
#include "kiosk/shell.hpp"
#include "player/content_cache.hpp"
#include "player/device_token.hpp"
#include "player/shell_state.hpp"
#include "render/renderer.hpp"
#include "vision/ai_override.hpp"

namespace ostrel {

class Playback final : public TakeoverScreen {
public:
  Playback(ConfigStore& config, const ApiClient& client, DeviceToken& token, ContentCache& content,
           const ShellStateWriter& shell, const Clock& clock, kiosk::ShellLock* shellLock = nullptr);
  // No kiosk outlives the player.
  ~Playback();
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;

  // The renderer of the run; the kiosk control may run a pause or a resume
  // while it is still being built.
  void setRenderer(std::unique_ptr<Renderer> renderer);
  Renderer* currentRenderer() const;
  // Before pairing, for a kiosk renderer: clears away the browsers an
  // earlier run left and puts the shell page on the screen, so that a
  // pairing code has somewhere to show. Errors are printed; the kiosk loop
  // starts the browser again at its first cycle.
  void bringUpKiosk();

  // The loop for the renderer set: the kiosk loop or the console loop.
  Result<void> run(const Context& ctx);
  Result<void> playbackLoopChromium(const Context& ctx);
  Result<void> playbackLoop(const Context& ctx);
  Result<void> playItem(const Context& ctx, const PlaylistItem& item);

  std::string shellPagePath() const;
  std::string playlistCachePath() const;
  void savePlaylistCache(const PlaylistResponse& reply);
  std::optional<PlaylistResponse> loadPlaylistCache() const;
  // Sends a playback report for an item the shell page showed in full.
  void reportPlayed(const std::string& id, int seconds);

  // Windows in which test content or an AI override owns the screen, and
  // the pause of the kiosk to the desktop.
  bool testContentActive() const;
  bool aiOverrideActive() const;
  bool kioskPausedActive() const;
  void setTestContentUntil(TimePoint until);
  void pauseKiosk(Duration d);
  void resumeKiosk();
  // Wakes the kiosk loop for a cycle at once.
  void signalRepaint();
  // The AI-trigger override's window, opened and closed by its loop.
  vision::OverrideWindow& aiOverrideWindow() { return aiOverride_; }

  // Device management's takeover: the test window, and the one item the
  // shell page shows in it.
  void openTestWindow(TimePoint until) override { setTestContentUntil(until); }
  void showOnly(const std::string& id, const std::string& url, int64_t durationSeconds) override;

private:
  // The kiosk browser of the renderer set; none for the console.
  KioskView* currentKiosk() const;
  bool windowActive(const TimePoint& until) const;
  // Waits for the period, a repaint signal or the end of ctx; false in the
  // last case.
  bool waitRepaint(const Context& ctx, Duration period);

  ConfigStore& config_;
  const ApiClient& client_;
  DeviceToken& token_;
  ContentCache& content_;
  const ShellStateWriter& shell_;
  const Clock& clock_;
  // The kiosk shell lockdown, lifted while the kiosk is paused to the
  // desktop; none on a machine without one.
  kiosk::ShellLock* const shellLock_;

  mutable std::mutex mu_;  // the windows below
  TimePoint testContentUntil_{};
  TimePoint kioskPausedUntil_{};
  // The override's window, with a lock of its own.
  vision::OverrideWindow aiOverride_;

  mutable std::mutex rendererMu_;
  std::unique_ptr<Renderer> renderer_;
  SignalQueue repaint_;
};

// The standby text of a playlist reply.
std::string standbyMessage(const PlaylistResponse& reply);

}  // namespace ostrel
