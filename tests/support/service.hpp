#pragma once
// The local management service for end-to-end tests: started on a free
// loopback port with its own data folder, stopped at the end.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/process.hpp"

namespace ostrel::testing {

class LocalService {
public:
  // extraArgs: e.g. "--auto-approve", "--install-code", "ABC-123", "--content", DIR.
  LocalService(const std::filesystem::path& workDir, std::vector<std::string> extraArgs = {});
  ~LocalService();

  bool started() const { return port_ != 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  void stop();

  // Admin calls; the reply body parsed (null when not JSON), status in *status.
  Json get(const std::string& path, long* status = nullptr) const;
  Json send(const std::string& method, const std::string& path, const Json& body, long* status = nullptr) const;
  std::string output() const { return proc_ ? proc_->out() + proc_->err() : ""; }

private:
  std::unique_ptr<ChildProcess> proc_;
  int port_ = 0;
};

}  // namespace ostrel::testing
