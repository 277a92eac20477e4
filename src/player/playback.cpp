// The playback loops and the playlist cache.
#include <filesystem>

#include "player/playback.hpp"

#include "api/api_error.hpp"
#include "base/file_url.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/storage_notice.hpp"
#include "base/text.hpp"
#include "render/kiosk_host.hpp"
#include "render/shell_page.hpp"

namespace ostrel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr const char* kNoScreenMessage = "NO SCREEN CONFIGURED - PLEASE CONFIGURE A SCREEN INSIDE THE NXV CLOUD";
constexpr const char* kReadyMessage = "Connected and ready. Assign a presentation from Plotwell.";
}  // namespace

Playback::Playback(ConfigStore& config, const ApiClient& client, DeviceToken& token, ContentCache& content,
                   const ShellStateWriter& shell, const Clock& clock, kiosk::ShellLock* shellLock)
    : config_(config),
      client_(client),
      token_(token),
      content_(content),
      shell_(shell),
      clock_(clock),
      shellLock_(shellLock),
      aiOverride_(clock) {}

Playback::~Playback() {
  // A resume that ran while the playback loop was ending can start the kiosk
  // after the loop's own stop; the browser must not outlive the player.
  if (KioskView* k = currentKiosk(); k && !k->currentUrl().empty()) k->Stop();
}

void Playback::setRenderer(std::unique_ptr<Renderer> renderer) {
  std::lock_guard lk(rendererMu_);
  renderer_ = std::move(renderer);
}

Renderer* Playback::currentRenderer() const {
  std::lock_guard lk(rendererMu_);
  return renderer_.get();
}

KioskView* Playback::currentKiosk() const {
  Renderer* r = currentRenderer();
  return r ? r->kiosk() : nullptr;
}

void Playback::bringUpKiosk() {
  KioskView* kiosk = currentKiosk();
  if (!kiosk) return;
  kiosk->killStale();
  if (auto r = writePlaylistShell(shellPagePath()); !r) {
    say("shell write error: {}", r.error().message());
  } else if (auto s = kiosk->EnsureRunning(shellPagePath()); !s) {
    say("chromium start error: {}", s.error().message());
  }
}

std::string Playback::shellPagePath() const { return (fs::path(content_.cacheDir()) / "playlist.html").string(); }

std::string Playback::playlistCachePath() const {
  return (fs::path(content_.cacheDir()) / "playlist-cache.json").string();
}

bool Playback::windowActive(const TimePoint& until) const {
  std::lock_guard lk(mu_);
  return !isZero(until) && clock_.now() < until;
}

bool Playback::testContentActive() const { return windowActive(testContentUntil_); }
bool Playback::aiOverrideActive() const { return aiOverride_.active(); }
bool Playback::kioskPausedActive() const { return windowActive(kioskPausedUntil_); }

void Playback::setTestContentUntil(TimePoint until) {
  std::lock_guard lk(mu_);
  testContentUntil_ = until;
}

void Playback::showOnly(const std::string& id, const std::string& url, int64_t durationSeconds) {
  PlaylistShell shell;
  shell.items.push_back(PlaylistShellItem{id, url, durationSeconds});
  shell_.write(shell);
}

void Playback::pauseKiosk(Duration d) {
  {
    std::lock_guard lk(mu_);
    kioskPausedUntil_ = clock_.now() + std::chrono::duration_cast<TimePoint::duration>(d);
  }
  if (shellLock_) shellLock_->setKioskShellLocked(false);
  if (KioskView* k = currentKiosk()) k->Stop();
  say("exit hotkey: kiosk paused to desktop for {}", formatDuration(d));
}

void Playback::resumeKiosk() {
  {
    std::lock_guard lk(mu_);
    kioskPausedUntil_ = TimePoint{};
  }
  if (shellLock_) shellLock_->setKioskShellLocked(true);
  if (KioskView* k = currentKiosk()) {
    if (auto e = k->EnsureRunning(shellPagePath()); !e) say("kiosk resume error: {}", e.error().message());
  }
  signalRepaint();
}

void Playback::signalRepaint() { repaint_.trySend(); }

void Playback::reportPlayed(const std::string& id, int seconds) {
  auto token = token_.usableToken();
  if (!token) return;  // no token: the report is dropped
  TimePoint started = clock_.now() - std::chrono::seconds(seconds);
  if (auto r = client_.ReportPlayback(*token, id, "PLAYLIST", seconds, started); !r)
    say("playback report error (best-effort): {}", r.error().message());
}

Result<void> Playback::run(const Context& ctx) {
  if (currentKiosk()) return playbackLoopChromium(ctx);
  return playbackLoop(ctx);
}

void Playback::savePlaylistCache(const PlaylistResponse& reply) {
  if (!reply.playlist) return;  // a reply without playlist never erases the last good one
  (void)writeFileAtomic(playlistCachePath(), encodeRecord(reply).dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::optional<PlaylistResponse> Playback::loadPlaylistCache() const {
  auto text = readFile(playlistCachePath());
  if (!text) return std::nullopt;
  auto j = parseFirstJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  auto reply = decodeAs<PlaylistResponse>(*j);
  if (!reply.playlist) return std::nullopt;
  return reply;
}

std::string standbyMessage(const PlaylistResponse& reply) {
  return !reply.playlist && reply.source == "unpaired" ? kNoScreenMessage : kReadyMessage;
}

bool Playback::waitRepaint(const Context& ctx, Duration period) {
  return repaint_.wait(ctx, period) != SignalQueue::Wake::Cancelled;
}

Result<void> Playback::playbackLoopChromium(const Context& ctx) {
  if (auto r = writePlaylistShell(shellPagePath()); !r) return r;
  KioskView* renderer = currentKiosk();
  if (!renderer) return fail("chromium renderer not configured");
  // Every way out of the loop closes the kiosk.
  struct StopOnExit {
    KioskView* r;
    ~StopOnExit() { r->Stop(); }
  } stopOnExit{renderer};
  const Duration period = std::chrono::seconds(config_.snapshot().playlistIntervalSeconds);

  for (;;) {
    // 1. Find a reply to show.
    std::optional<PlaylistResponse> reply;
    bool switchedOff = false;
    while (!reply) {
      if (ctx.done()) return fail(*ctx.err());
      auto token = token_.usableToken();
      if (!token) {
        token_.ensureToken(ctx);
        (void)ctx.sleep(2s);
        continue;
      }
      auto fetched = client_.GetPlaylist(*token);
      std::optional<PlaylistResponse> candidate;
      if (!fetched) {
        if (isAuthError(fetched.error())) token_.invalidateToken("playlist auth failed", *token);
        say("playlist error: {}", fetched.error().message());
        candidate = loadPlaylistCache();
        if (!candidate) {
          (void)ctx.sleep(period);
          continue;
        }
      } else {
        savePlaylistCache(*fetched);
        candidate = std::move(*fetched);
      }
      if (candidate->playerEnabled.has_value() && !*candidate->playerEnabled) {
        if (!switchedOff) {
          say("player: turned OFF from the dashboard - closing the kiosk (stays reachable for turn-on)");
          renderer->Stop();
          switchedOff = true;
        }
        if (!waitRepaint(ctx, period)) return fail(*ctx.err());
        continue;
      }
      reply = std::move(candidate);
    }
    if (switchedOff) say("player: turned back ON from the dashboard - relaunching the kiosk");

    // A configuration save that failed (a full disk) is made good here.
    (void)config_.saveIfBehind();

    // 2. Prepare the items.
    std::vector<PlaylistShellItem> items;
    if (reply->playlist) {
      for (const auto& item : reply->playlist->items) {
        auto page = content_.prepareLayoutHtml(item);
        if (!page) {
          if (isAuthError(page.error())) {
            token_.invalidateToken("play item auth failed");
            break;
          }
          // A full disk was reported once; the item is tried again next cycle.
          if (!isNoSpace(page.error())) say("prepare layout error: {}", page.error().message());
          continue;
        }
        items.push_back({item.layoutId, fileUrl(page->path) + "?v=" + contentVersion(page->path), page->seconds});
      }
    }
    PlaylistShell shell;
    shell.message = standbyMessage(*reply);
    if (items.empty()) shell.fallbackVideoUrl = reply->fallbackVideoUrl;
    shell.items = std::move(items);
    // Test content and AI overrides own the screen while their window is
    // open. The check and the write are one step for the other writers: a
    // takeover written meanwhile lands after this write, never under it.
    shell_.writeUnless([this] { return testContentActive() || aiOverrideActive(); }, shell);
    if (!kioskPausedActive()) {
      if (auto r = renderer->EnsureRunning(shellPagePath()); !r) say("chromium start error: {}", r.error().message());
      // A pause that arrived while the browser was being started must not be
      // undone by that start: later cycles would leave the browser up.
      if (kioskPausedActive()) renderer->Stop();
    }
    if (!waitRepaint(ctx, period)) return fail(*ctx.err());
  }
}

Result<void> Playback::playItem(const Context& ctx, const PlaylistItem& item) {
  auto page = content_.prepareLayoutHtml(item);
  if (!page) return fail(page.error());
  Renderer* renderer = currentRenderer();
  if (!renderer) return fail("no renderer");
  return renderer->Play(ctx, page->path, std::chrono::seconds(page->seconds));
}

Result<void> Playback::playbackLoop(const Context& ctx) {
  const Duration period = std::chrono::seconds(config_.snapshot().playlistIntervalSeconds);
  while (!ctx.done()) {
    auto token = token_.usableToken();
    if (!token) {
      token_.ensureToken(ctx);
      (void)ctx.sleep(2s);
      continue;
    }
    // A configuration save that failed (a full disk) is made good here.
    (void)config_.saveIfBehind();
    std::optional<PlaylistResponse> reply;
    auto fetched = client_.GetPlaylist(*token);
    if (!fetched) {
      if (isAuthError(fetched.error())) token_.invalidateToken("playlist auth failed", *token);
      say("playlist error: {}", fetched.error().message());
      reply = loadPlaylistCache();
      if (!reply) {
        (void)ctx.sleep(period);
        continue;
      }
    } else {
      savePlaylistCache(*fetched);
      reply = std::move(*fetched);
    }
    if (!reply->playlist || reply->playlist->items.empty()) {
      (void)ctx.sleep(period);
      continue;
    }
    for (const auto& item : reply->playlist->items) {
      if (ctx.done()) return fail(*ctx.err());
      TimePoint started = clock_.now();
      auto steady = clock_.steadyNow();
      auto r = playItem(ctx, item);
      if (!r) {
        if (isAuthError(r.error())) {
          token_.invalidateToken("play item auth failed");
          break;
        }
        // A cancelled context is noticed at the next item; a full disk was
        // reported once.
        if (!isNoSpace(r.error())) say("play item error: {}", r.error().message());
        continue;
      }
      auto played = std::chrono::duration_cast<std::chrono::seconds>(clock_.steadyNow() - steady).count();
      played = std::clamp<int64_t>(played, 0, 86400);
      if (auto token = token_.usableToken()) {
        if (auto rep = client_.ReportPlayback(*token, item.layoutId, "PLAYLIST", played, started); !rep)
          say("playback report error (best-effort): {}", rep.error().message());
      }
    }
  }
  return fail(*ctx.err());
}

}  // namespace ostrel
