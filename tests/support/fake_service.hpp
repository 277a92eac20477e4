#pragma once
// A scripted stand-in of the management service for unit tests: each path
// answers from its queue of replies (the last one repeats), and every request
// is recorded.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http_server.hpp"

namespace ostrel::testing {

struct FakeService {
  struct Reply {
    int status;
    std::string body;
    std::string contentType = "application/json";
  };
  std::mutex mu;
  std::map<std::string, std::deque<Reply>> replies;
  std::vector<ServerRequest> requests;
  std::unique_ptr<HttpServer> server;

  FakeService() {
    ServerOptions o;
    o.threads = 2;
    server = std::move(*HttpServer::listen(
        "127.0.0.1", 0,
        [this](const ServerRequest& r) {
          std::lock_guard lk(mu);
          requests.push_back(r);
          auto it = replies.find(r.path);
          if (it == replies.end() || it->second.empty()) return ServerResponse::json(500, R"({"error":"unscripted"})");
          Reply rep = it->second.front();
          if (it->second.size() > 1) it->second.pop_front();
          return ServerResponse::text(rep.status, rep.body, rep.contentType);
        },
        o));
  }
  void script(const std::string& path, std::vector<Reply> rs) {
    std::lock_guard lk(mu);
    replies[path] = std::deque<Reply>(rs.begin(), rs.end());
  }
  std::vector<ServerRequest> seen(const std::string& path) {
    std::lock_guard lk(mu);
    std::vector<ServerRequest> out;
    for (auto& r : requests)
      if (r.path == path) out.push_back(r);
    return out;
  }
  void clear() {
    std::lock_guard lk(mu);
    requests.clear();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
};

}  // namespace ostrel::testing
