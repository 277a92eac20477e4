#pragma once
// An HTTP server of the code under test on a free loopback port.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/http_server.hpp"

namespace ostrel::testing {

inline std::unique_ptr<HttpServer> serveOnLoopback(HttpServer::Handler h, ServerOptions o = {}) {
  auto s = HttpServer::listen("127.0.0.1", 0, std::move(h), o);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

inline std::string loopbackBase(const HttpServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

}  // namespace ostrel::testing
