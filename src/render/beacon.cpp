#include "render/beacon.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>

#include "base/log.hpp"
#include "base/text.hpp"

namespace ostrel {

namespace {

ServerResponse status(int code) {
  ServerResponse r;
  r.status = code;
  return r;
}

}  // namespace

bool beaconPeerAllowed(std::string_view remoteAddress) {
  return remoteAddress == "127.0.0.1" || remoteAddress == "::1";
}

std::optional<long long> parseBeaconSeconds(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

PlaybackBeacon::PlaybackBeacon(std::string key, BeaconActions actions)
    : key_(std::move(key)), actions_(std::move(actions)) {}

PlaybackBeacon::~PlaybackBeacon() {
  // No request may hand over work once the workers are gone.
  if (server_) server_->stop();
  worker_.stop();
  reports_.stop();
}

std::unique_ptr<PlaybackBeacon> PlaybackBeacon::start(std::string key, BeaconActions actions,
                                                      BeaconOptions options) {
  auto beacon = std::make_unique<PlaybackBeacon>(std::move(key), std::move(actions));
  ServerOptions so;
  so.headerTimeout = options.headerTimeout;
  so.maxBody = 64 * 1024;
  // Every route answers at once (reports and chords are handed to tasks of
  // their own), so one thread serves them all.
  so.threads = 1;
  PlaybackBeacon* raw = beacon.get();
  auto server = HttpServer::listen(options.host, 0, [raw](const ServerRequest& r) { return raw->handle(r); }, so);
  if (!server) {
    say("playback beacon disabled (bind failed): {}", server.error().message());
    return nullptr;
  }
  beacon->server_ = std::move(*server);
  say("playback beacon listening on {}:{}", options.host, beacon->port());
  return beacon;
}

int PlaybackBeacon::port() const { return server_ ? server_->port() : 0; }

bool PlaybackBeacon::keyMatches(const ServerRequest& req) const {
  // An empty key would let any caller in with "key=".
  if (key_.empty()) return false;
  const std::string given = req.queryValue("key");
  return given.size() == key_.size() && CRYPTO_memcmp(given.data(), key_.data(), key_.size()) == 0;
}

ServerResponse PlaybackBeacon::handle(const ServerRequest& req) {
  if (req.path != "/played" && req.path != "/exit" && req.path != "/resume" && req.path != "/alive")
    return ServerResponse::notFound();
  if (!beaconPeerAllowed(req.remoteAddress)) return status(403);
  if (req.path == "/played") return played(req);
  if (req.path == "/alive") return alive(req);
  if (!keyMatches(req)) return status(403);
  enqueue(req.path == "/exit" ? actions_.onExit : actions_.onResume);
  return status(204);
}

ServerResponse PlaybackBeacon::played(const ServerRequest& req) {
  if (req.method != "GET") return status(405);
  if (!keyMatches(req)) return status(403);
  const std::string id = trimSpace(req.queryValue("id"));
  const auto seconds = parseBeaconSeconds(req.queryValue("seconds"));
  if (seconds && !id.empty() && id.size() <= kBeaconMaxIdBytes && id != kTestContentId && actions_.report) {
    const int clamped = static_cast<int>(std::clamp<long long>(*seconds, 1, 86400));
    if (!reports_.post([this, id, clamped] { actions_.report(id, clamped); }))
      say("playback report dropped (best-effort): {} reports already wait for the service", kBeaconMaxWaitingReports);
  }
  return status(204);
}

ServerResponse PlaybackBeacon::alive(const ServerRequest& req) {
  if (req.method != "GET") return status(405);
  if (!keyMatches(req)) return status(403);
  std::string item = trimSpace(req.queryValue("item"));
  if (item.size() > kBeaconMaxIdBytes) item.clear();
  if (actions_.alive) actions_.alive(item);
  return status(204);
}

void PlaybackBeacon::enqueue(std::function<void()> action) { worker_.post(std::move(action)); }

void PlaybackBeacon::drainActions() {
  worker_.drain();
  reports_.drain();
}

int startPlaybackBeacon(std::unique_ptr<PlaybackBeacon>& holder, const std::string& key,
                        std::function<void(const std::string&, int)> report, std::function<void()> onExit,
                        std::function<void()> onResume, std::function<void(const std::string&)> alive) {
  holder = PlaybackBeacon::start(
      key, BeaconActions{std::move(report), std::move(onExit), std::move(onResume), std::move(alive)});
  return holder ? holder->port() : 0;
}

}  // namespace ostrel
