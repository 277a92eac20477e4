// The playback loops and the playlist cache.
#include <filesystem>

#include "api/api_error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "player/player.hpp"
#include "render/file_url.hpp"
#include "render/shell_page.hpp"

namespace ostrel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr const char* kNoScreenMessage = "NO SCREEN CONFIGURED - PLEASE CONFIGURE A SCREEN INSIDE THE NXV CLOUD";
constexpr const char* kReadyMessage = "Connected and ready. Assign a presentation from Plotwell.";
}  // namespace

std::string Player::playlistCachePath() const { return (fs::path(cacheDir()) / "playlist-cache.json").string(); }

void Player::savePlaylistCache(const PlaylistResponse& reply) {
  if (!reply.playlist) return;  // a reply without playlist never erases the last good one
  (void)writeFileAtomic(playlistCachePath(), encodeRecord(reply).dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::optional<PlaylistResponse> Player::loadPlaylistCache() const {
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

std::string Player::waitRepaint(const Context& ctx, std::chrono::nanoseconds period) {
  SignalQueue* q = repaintNow.load();
  if (!q) {
    auto r = ctx.sleep(std::chrono::duration_cast<Clock::duration>(period));
    return r ? "" : "cancelled";
  }
  return q->wait(ctx, std::chrono::duration_cast<Clock::duration>(period)) == SignalQueue::Wake::Cancelled
             ? "cancelled"
             : "";
}

Result<void> Player::playbackLoopChromium(const Context& ctx) {
  if (auto r = writePlaylistShell(shellPagePath()); !r) return r;
  if (!renderer || !renderer->isChromium()) return fail("chromium renderer not configured");
  // Every way out of the loop closes the kiosk.
  struct StopOnExit {
    Renderer* r;
    ~StopOnExit() { r->Stop(); }
  } stopOnExit{renderer.get()};
  const auto period = std::chrono::seconds(configSnapshot().playlistIntervalSeconds);

  for (;;) {
    // 1. Find a reply to show.
    std::optional<PlaylistResponse> reply;
    bool switchedOff = false;
    while (!reply) {
      if (ctx.done()) return fail(*ctx.err());
      auto token = usableToken();
      if (!token) {
        ensureToken(ctx);
        (void)sleepCtx(ctx, 2s);
        continue;
      }
      auto fetched = client->GetPlaylist(*token);
      std::optional<PlaylistResponse> candidate;
      if (!fetched) {
        if (isAuthError(fetched.error())) invalidateToken("playlist auth failed");
        say("playlist error: {}", fetched.error().message());
        candidate = loadPlaylistCache();
        if (!candidate) {
          (void)sleepCtx(ctx, period);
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
        if (!waitRepaint(ctx, period).empty()) return fail(*ctx.err());
        continue;
      }
      reply = std::move(candidate);
    }
    if (switchedOff) say("player: turned back ON from the dashboard - relaunching the kiosk");

    // 2. Prepare the items.
    std::vector<PlaylistShellItem> items;
    if (reply->playlist) {
      for (const auto& item : reply->playlist->items) {
        auto page = prepareLayoutHtml(item);
        if (!page) {
          if (isAuthError(page.error())) {
            invalidateToken("play item auth failed");
            break;
          }
          say("prepare layout error: {}", page.error().message());
          continue;
        }
        items.push_back({item.layoutId, fileUrl(page->path) + "?v=" + contentVersion(page->path), page->seconds});
      }
    }
    PlaylistShell shell;
    shell.message = standbyMessage(*reply);
    if (items.empty()) shell.fallbackVideoUrl = reply->fallbackVideoUrl;
    shell.items = std::move(items);
    // Test content and AI overrides own the screen while their window is open.
    if (!testContentActive() && !aiOverrideActive()) writeShellState(shell);
    if (!kioskPausedActive()) {
      if (auto r = renderer->EnsureRunning(shellPagePath()); !r) say("chromium start error: {}", r.error().message());
      // A pause that arrived while the browser was being started must not be
      // undone by that start: later cycles would leave the browser up.
      if (kioskPausedActive()) renderer->Stop();
    }
    if (!waitRepaint(ctx, period).empty()) return fail(*ctx.err());
  }
}

Result<void> Player::playItem(const Context& ctx, const PlaylistItem& item) {
  auto page = prepareLayoutHtml(item);
  if (!page) return fail(page.error());
  return renderer->Play(ctx, page->path, std::chrono::seconds(page->seconds));
}

Result<void> Player::playbackLoop(const Context& ctx) {
  const auto period = std::chrono::seconds(configSnapshot().playlistIntervalSeconds);
  while (!ctx.done()) {
    auto token = usableToken();
    if (!token) {
      ensureToken(ctx);
      (void)sleepCtx(ctx, 2s);
      continue;
    }
    std::optional<PlaylistResponse> reply;
    auto fetched = client->GetPlaylist(*token);
    if (!fetched) {
      if (isAuthError(fetched.error())) invalidateToken("playlist auth failed");
      say("playlist error: {}", fetched.error().message());
      reply = loadPlaylistCache();
      if (!reply) {
        (void)sleepCtx(ctx, period);
        continue;
      }
    } else {
      savePlaylistCache(*fetched);
      reply = std::move(*fetched);
    }
    if (!reply->playlist || reply->playlist->items.empty()) {
      (void)sleepCtx(ctx, period);
      continue;
    }
    for (const auto& item : reply->playlist->items) {
      if (ctx.done()) return fail(*ctx.err());
      TimePoint started = now();
      auto steady = Clock::now();
      auto r = playItem(ctx, item);
      if (!r) {
        if (isAuthError(r.error())) {
          invalidateToken("play item auth failed");
          break;
        }
        // A cancelled context is noticed at the next item.
        say("play item error: {}", r.error().message());
        continue;
      }
      auto played = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - steady).count();
      played = std::clamp<int64_t>(played, 0, 86400);
      if (auto token = usableToken()) {
        if (auto rep = client->ReportPlayback(*token, item.layoutId, "PLAYLIST", played, started); !rep)
          say("playback report error (best-effort): {}", rep.error().message());
      }
    }
  }
  return fail(*ctx.err());
}

}  // namespace ostrel
