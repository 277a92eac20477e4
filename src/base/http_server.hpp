#pragma once
// A small HTTP/1.1 server for loopback endpoints. Handlers run on the server's
// own thread and must answer quickly; long work belongs on a task of its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace ostrel {

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // without the query
  std::string query;   // after "?", undecoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remoteAddress;  // IP text of the peer
  int remotePort = 0;         // the peer's port: one per connection

  std::string header(std::string_view name) const;
  // The decoded value of one query key, or "".
  std::string queryValue(std::string_view key) const;
};

struct ServerResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static ServerResponse text(int status, std::string body, std::string type = "text/plain; charset=utf-8");
  static ServerResponse json(int status, std::string body);
  static ServerResponse notFound();
};

struct ServerOptions {
  std::chrono::milliseconds headerTimeout{5000};  // to receive a request's header
  std::chrono::milliseconds bodyTimeout{30000};
  size_t maxBody = 8 * 1024 * 1024;
  int threads = 1;
};

class HttpServer {
public:
  using Handler = std::function<ServerResponse(const ServerRequest&)>;

  // Binds host:port (port 0 picks a free one) and starts serving at once.
  static Result<std::unique_ptr<HttpServer>> listen(const std::string& host, uint16_t port, Handler handler,
                                                    ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  // Stops accepting, closes connections and joins the threads.
  void stop();

  struct Impl;

private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Decodes %XX and "+" of a form-encoded text.
std::string formUnescape(std::string_view s);

}  // namespace ostrel
