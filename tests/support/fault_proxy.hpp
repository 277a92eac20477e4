#pragma once
// An HTTP proxy that a test puts between the player and the local service.
// It passes every request on (WebSocket upgrades too, then the bytes both
// ways as they come) and, for the requests of a chosen loop, plays a fault
// of the service instead: a 5xx reply, a connection reset part way through
// the body, a slow reply, a body cut short of its announced length, a 401.
// The whole service can also go away (connections refused, open ones cut)
// and come back on the same port. Every request it handled is recorded with
// the loop it belongs to and whether a whole 2xx reply reached the player.
//
// Each connection runs on a thread of its own, like the other test servers.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::testing {

enum class ProxyFault {
  None,
  // 500, 502 and 503 in turn, with a small JSON body.
  ServerError,
  // The reply's head and half its body, then a reset (SO_LINGER 0).
  Reset,
  // The reply held back for the slow delay, then sent whole.
  Slow,
  // The head announces more than is sent; half the body, then the
  // connection closes.
  Truncate,
  // 401 with a JSON error body, as for a token the service no longer knows.
  Unauthorized,
};

const char* faultName(ProxyFault f);

// Which loop a request belongs to: the first route with a prefix that the
// request's path starts with.
struct ProxyRoute {
  std::string loop;
  std::vector<std::string> prefixes;
};

// The player's routes, grouped by the loop that calls them. Requests that
// match none count under "other".
std::vector<ProxyRoute> playerRoutes();

// One request as the proxy handled it.
struct ProxiedRequest {
  uint64_t seq = 0;
  std::string loop;
  std::string method;
  std::string path;  // without its query, which may carry a token
  ProxyFault fault = ProxyFault::None;
  int status = 0;    // the status sent to the player; 0 when none was
  bool ok = false;   // a whole 2xx reply (101 for an upgrade) reached the player
  bool finished = false;  // false while the proxy still works on it
  std::chrono::steady_clock::time_point at;  // when it arrived
};

class FaultProxy {
public:
  // Listens on 127.0.0.1 (port 0: a free one) and passes requests on to the
  // service at 127.0.0.1:upstreamPort.
  FaultProxy(int upstreamPort, std::vector<ProxyRoute> routes = playerRoutes(), int port = 0);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The fault played for the requests of loop from now on ("*": every
  // loop); None passes them on again.
  void setFault(const std::string& loop, ProxyFault fault);
  void clearFaults();
  // While down, connections are refused and every open one is cut.
  void setDown(bool down);
  bool down() const;
  void setSlowDelay(std::chrono::milliseconds delay);

  // The number the next request will get: requests(mark) are the ones that
  // came after this call.
  uint64_t mark() const;
  std::vector<ProxiedRequest> requests(uint64_t from = 0) const;
  // Requests of one loop since from.
  std::vector<ProxiedRequest> requestsOf(const std::string& loop, uint64_t from = 0) const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace ostrel::testing
