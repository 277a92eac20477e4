#pragma once
// A real service on a loopback port, with a clock the test moves by hand.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

#include "support/build_paths.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "service.hpp"
#include "util.hpp"

namespace ostrel::service::testing {

namespace fs = std::filesystem;

// The service's clock in tests: 2026-03-01T09:00:00Z until advanced.
inline TimePoint serviceTestStart() {
  return std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(9);
}

struct Reply {
  long status = 0;
  std::string body;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
  Json json() const {
    Json j = Json::parse(body, nullptr, false);
    return j;
  }
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (toLowerAscii(k) == toLowerAscii(name)) return v;
    return {};
  }
  static std::string toLowerAscii(std::string_view s) {
    std::string o(s);
    for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
  }
};

class ServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    root = fs::temp_directory_path() /
           ("ostrel-service-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(root);
    fs::create_directories(root);
    options.contentDir = OSTREL_SERVICE_CONTENT_DIR;
    options.dataDir = root / "data";
    options.codeTtl = std::chrono::seconds(600);
    options.tokenTtl = std::chrono::seconds(3600);
  }
  void TearDown() override {
    server.reset();
    service.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Starts (or restarts) the service with the current options.
  void start() {
    server.reset();
    service.reset();
    auto s = Service::open(options, clock);
    ASSERT_TRUE(s) << s.error().message();
    service = std::move(*s);
    Service* raw = service.get();
    ServerOptions so;
    so.threads = 2;
    so.maxBody = 16 * 1024 * 1024;
    so.upgrade = [raw](const ServerRequest& r) { return raw->upgrade(r); };
    auto srv = HttpServer::listen("127.0.0.1", 0, [raw](const ServerRequest& r) { return raw->handle(r); }, so);
    ASSERT_TRUE(srv) << srv.error().message();
    server = std::move(*srv);
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }

  Reply call(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest r;
    r.method = method;
    r.url = base + path;
    r.headers = std::move(headers);
    if (body) {
      r.body = *body;
      bool hasType = false;
      for (auto& [k, v] : r.headers) hasType |= Reply::toLowerAscii(k) == "content-type";
      if (!hasType) r.headers.emplace_back("Content-Type", "application/json");
    }
    r.timeout = std::chrono::milliseconds(10000);
    auto res = httpDo(r);
    EXPECT_TRUE(res) << (res ? "" : res.error().message());
    if (!res) return {};
    return Reply{res->status, res->body, res->contentType, res->headers};
  }
  Reply get(const std::string& path, const std::string& token = "") {
    return call("GET", path, std::nullopt, bearer(token));
  }
  Reply post(const std::string& path, const Json& body, const std::string& token = "") {
    return call("POST", path, body.dump(), bearer(token));
  }
  Reply admin(const std::string& method, const std::string& path, const Json& body = Json()) {
    auto h = adminHeaders;
    return call(method, "/admin/" + path, body.is_null() ? std::nullopt : std::optional<std::string>(body.dump()), h);
  }
  static std::vector<std::pair<std::string, std::string>> bearer(const std::string& token) {
    if (token.empty()) return {};
    return {{"Authorization", "Bearer " + token}};
  }

  struct Pairing {
    std::string code, secret, expiresAt;
  };
  Pairing requestCode(const std::string& deviceId, const std::string& installCode = "") {
    Json body{{"deviceId", deviceId}, {"deviceName", "Screen " + deviceId}, {"platform", "windows"}};
    if (!installCode.empty()) body["installationCode"] = installCode;
    auto r = post("/api/pair/request", body);
    EXPECT_EQ(r.status, 200) << r.body;
    Json j = r.json();
    return {j.value("pairingCode", ""), j.value("requestSecret", ""), j.value("expiresAt", "")};
  }
  Reply pollStatus(const std::string& deviceId, const Pairing& p) {
    return get("/api/pair/status?deviceId=" + formEscape(deviceId) + "&pairingCode=" + formEscape(p.code) +
               "&requestSecret=" + formEscape(p.secret));
  }
  // Pairs a device through code and approval; returns its token.
  std::string pairDevice(const std::string& deviceId) {
    auto p = requestCode(deviceId);
    auto a = admin("POST", "pairing/approve", Json{{"code", p.code}});
    EXPECT_EQ(a.status, 200) << a.body;
    auto s = pollStatus(deviceId, p);
    EXPECT_EQ(s.json().value("status", ""), "approved") << s.body;
    return s.json().value("token", "");
  }

  fs::path root;
  ServiceOptions options;
  ManualClock clock{serviceTestStart()};
  std::unique_ptr<Service> service;
  std::unique_ptr<HttpServer> server;
  std::string base;
  std::vector<std::pair<std::string, std::string>> adminHeaders;
};

}  // namespace ostrel::service::testing
