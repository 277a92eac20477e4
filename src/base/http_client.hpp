#pragma once
// HTTP(S) client on libcurl: one call, one request, the whole reply in memory
// (or streamed to a file), with a limit on the total time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ostrel {

// Detail of a request that ran out of time.
struct HttpTimeout {};
// Detail of a download refused because its body is larger than maxFileBytes.
struct HttpTooLarge {};
// Detail of a transfer cut because it stayed below the speed floor.
struct HttpTooSlow {};
// Detail of a body that ended before the length its reply announced.
struct HttpShortBody {
  uint64_t received = 0;
  uint64_t announced = 0;
};

// Connections (and name lookups and TLS sessions) kept open between the
// requests that name this pool, from any thread: a client that talks to one
// service all day pays for one connection instead of one per request.
class HttpConnectionPool {
public:
  HttpConnectionPool();
  ~HttpConnectionPool();
  HttpConnectionPool(const HttpConnectionPool&) = delete;
  HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

  void* handle() const { return share_; }  // the libcurl share

  struct Locks;  // libcurl's lock callbacks reach them

private:
  std::unique_ptr<Locks> locks_;
  void* share_ = nullptr;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as is when present
  std::chrono::milliseconds timeout{20000};  // whole request: connect, send, read
  std::chrono::milliseconds connectTimeout{0};  // 0: within the whole limit only
  bool followRedirects = true;
  // Straight to the server, whatever proxy the environment names.
  bool direct = false;
  // Aborts a transfer that stays below stallBytesPerSecond for this long;
  // zero leaves it to the total limit alone.
  std::chrono::seconds stallTimeout{0};
  long stallBytesPerSecond = 1;
  size_t maxBody = 0;  // 0: no limit; otherwise the body is cut there and marked truncated
  // With outputFile: a body larger than this (as announced, or as it arrives
  // after decoding any compression) fails with HttpTooLarge. 0: no limit.
  uint64_t maxFileBytes = 0;
  // When set, the body goes to this file instead of memory.
  std::optional<std::filesystem::path> outputFile;
  // Called with bytes received so far and the expected total (0 when unknown).
  std::function<void(uint64_t, uint64_t)> progress;
  // Keeps the connection for later requests through the same pool; must
  // outlive the request.
  const HttpConnectionPool* pool = nullptr;
};

struct HttpResponse {
  long status = 0;
  std::string statusText;  // "404 Not Found"
  std::string body;
  bool truncated = false;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
  long newConnections = 0;  // connections this request had to open
};

// Transport failures (connection, TLS, timeout, cancellation) are errors;
// any HTTP status is a response.
Result<HttpResponse> httpDo(const HttpRequest& req, const Context* ctx = nullptr);

// Form encoding of one value: spaces as "+", reserved bytes percent-encoded.
std::string formEscape(std::string_view s);
// Percent-encoding of one path segment.
std::string pathEscape(std::string_view s);

}  // namespace ostrel
