#pragma once
// The proof-of-play beacon: a tiny loopback HTTP server through which the
// shell page, inside the kiosk browser, reports items shown in full and
// forwards the two kiosk maintenance chords. Every call must come from this
// machine and carry the beacon key, a random value of this run that only
// playlist.json hands to the page.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_server.hpp"
#include "base/service.hpp"

namespace ostrel {

struct BeaconActions {
  // One item stayed on screen for its full time: its id and the seconds
  // (clamped to 1..86400). Runs on the beacon's report task, after the
  // request was answered, one report after another.
  std::function<void(const std::string& id, int seconds)> report;
  // The exit chord: the kiosk pauses to the desktop.
  std::function<void()> onExit;
  // The resume chord: the kiosk comes back at once.
  std::function<void()> onResume;
  // The shell page's sign of life, with the id of the item on screen ("" when
  // none). Runs inside the request: it must only take note.
  std::function<void(const std::string& item)> alive;
};

struct BeaconOptions {
  std::string host = "127.0.0.1";                  // never anything but loopback in production
  std::chrono::milliseconds headerTimeout{5000};  // to receive a request's header
};

// Longest item id that is reported.
inline constexpr size_t kBeaconMaxIdBytes = 128;
// Reports waiting for the service at most; beyond that a report is dropped
// (reports are best-effort), so an unreachable service cannot pile them up.
inline constexpr size_t kBeaconMaxWaitingReports = 32;
// Items of the test card are never reported.
inline constexpr std::string_view kTestContentId = "test-content";

class PlaybackBeacon {
public:
  // Listens on host:0 and serves until destroyed. Prints
  // "playback beacon listening on 127.0.0.1:%d"; on failure prints
  // "playback beacon disabled (bind failed): %v" and returns nullptr.
  static std::unique_ptr<PlaybackBeacon> start(std::string key, BeaconActions actions, BeaconOptions options = {});
  // A beacon that only answers requests given to handle(); for tests of the
  // routes without a socket.
  PlaybackBeacon(std::string key, BeaconActions actions);
  ~PlaybackBeacon();
  PlaybackBeacon(const PlaybackBeacon&) = delete;
  PlaybackBeacon& operator=(const PlaybackBeacon&) = delete;

  // The loopback port, 0 when not listening.
  int port() const;
  // Answers one request: peer check, then the route's own checks.
  ServerResponse handle(const ServerRequest& req);
  // Waits until every exit or resume action and every report handed over so
  // far has run.
  void drainActions();

private:
  ServerResponse played(const ServerRequest& req);
  ServerResponse alive(const ServerRequest& req);
  bool keyMatches(const ServerRequest& req) const;
  void enqueue(std::function<void()> action);

  const std::string key_;
  BeaconActions actions_;
  std::unique_ptr<HttpServer> server_;

  // Reports wait for the service on a task of their own, so that one server
  // thread answers every request at once and a report stalled on an
  // unreachable service holds up neither the chords nor the signs of life.
  SerialWorker reports_{kBeaconMaxWaitingReports};
  // Exit and resume run on a task of their own, one after the other in the
  // order they arrived, so that the answer never waits for the kiosk and a
  // quick exit-then-resume never ends paused.
  SerialWorker worker_;  // last: they go before the state their jobs use
};

// True for the peers a beacon call may come from: "127.0.0.1" and "::1".
bool beaconPeerAllowed(std::string_view remoteAddress);
// A base-10 integer with an optional sign, nothing else; nullopt otherwise.
std::optional<long long> parseBeaconSeconds(std::string_view s);

// Starts the beacon with the three actions; keeps it in holder and returns
// its port, or 0 when it could not start.
int startPlaybackBeacon(std::unique_ptr<PlaybackBeacon>& holder, const std::string& key,
                        std::function<void(const std::string&, int)> report, std::function<void()> onExit,
                        std::function<void()> onResume, std::function<void(const std::string&)> alive = {});

}  // namespace ostrel
