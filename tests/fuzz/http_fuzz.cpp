// Requests to the player's loopback servers, from raw bytes through the same
// request parser the servers' connections use: any request at all, and the
// playback beacon's routes.
// fuzz-links: render
#include <atomic>
#include <string>

#include "base/http_server.hpp"
#include "base/text.hpp"
#include "fuzz_target.hpp"
#include "render/beacon.hpp"

namespace {

using namespace ostrel;

// The beacon's key the seed corpus was written with.
constexpr const char* kBeaconKey = "fuzzbeaconkey0123456789abcdef";

std::optional<ServerRequest> request(const uint8_t* data, size_t size, size_t maxBody) {
  auto r = parseServerRequest(fuzz::text(data, size), maxBody);
  if (!r) return std::nullopt;
  return std::move(*r);
}

struct BeaconUnderTest {
  std::atomic<int> reports{0}, exits{0}, resumes{0}, alives{0};
  PlaybackBeacon beacon{kBeaconKey, BeaconActions{
                                        [this](const std::string& id, int seconds) {
                                          OSTREL_FUZZ_CHECK(!id.empty() && id.size() <= kBeaconMaxIdBytes, id);
                                          OSTREL_FUZZ_CHECK(seconds >= 1 && seconds <= 86400,
                                                            std::to_string(seconds));
                                          ++reports;
                                        },
                                        [this] { ++exits; },
                                        [this] { ++resumes; },
                                        [this](const std::string&) { ++alives; },
                                    }};
  int total() const { return reports + exits + resumes + alives; }
};

}  // namespace

OSTREL_FUZZ_TARGET(http_request) {
  auto req = request(data, size, 8 * 1024 * 1024);
  if (!req) return;
  OSTREL_FUZZ_CHECK(!req->method.empty(), req->target);
  OSTREL_FUZZ_CHECK(req->target.starts_with(req->path), req->target);
  OSTREL_FUZZ_CHECK(req->path.find('?') == std::string::npos, req->path);
  for (const char* key : {"key", "id", "seconds", "item", "nonce", ""}) (void)req->queryValue(key);
  (void)req->header("Host");
}

// Only a request from this machine that carries the key makes anything
// happen, and what it reports stays within its bounds.
OSTREL_FUZZ_TARGET(beacon_request) {
  auto req = request(data, size, 64 * 1024);
  if (!req) return;
  // One beacon per run, as in the player; it ends with the process, which
  // joins its workers.
  static BeaconUnderTest beacon;
  BeaconUnderTest* b = &beacon;
  for (const char* peer : {"127.0.0.1", "192.168.1.7"}) {
    req->remoteAddress = peer;
    const int before = b->total();
    const ServerResponse answer = b->beacon.handle(*req);
    b->beacon.drainActions();
    OSTREL_FUZZ_CHECK(answer.status >= 200 && answer.status < 600, std::to_string(answer.status));
    if (b->total() != before) {
      OSTREL_FUZZ_CHECK(beaconPeerAllowed(req->remoteAddress), req->remoteAddress);
      OSTREL_FUZZ_CHECK(req->queryValue("key") == kBeaconKey, req->target);
      OSTREL_FUZZ_CHECK(answer.status == 204, std::to_string(answer.status));
    }
  }
}
