#pragma once
// Player builds published into the builds folder (by `ostrel-release publish`):
// <builds>/<platform>/manifest.json offers one build per platform, and the
// files beside it are served as a CDN would serve them.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/http_server.hpp"
#include "base/json.hpp"

namespace ostrel::service {

class BuildCatalogue {
public:
  explicit BuildCatalogue(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }

  // The manifest published for a platform ("linux-amd64" or
  // "windows-amd64"), read afresh on every call because the release tool may
  // publish at any time. None when nothing usable is published; an unusable
  // manifest is logged once per fault.
  std::optional<Json> published(const std::string& platform);

  // GET /builds/<platform>/<file>, without a token.
  ServerResponse file(const ServerRequest& req) const;

  // Every platform's published build, its address put after base.
  Json list(const std::string& base);

private:
  void noteFault(const std::string& platform, const std::string& fault);

  const std::filesystem::path dir_;
  std::mutex faultsMu_;
  std::map<std::string, std::string> faults_;  // platform -> the fault logged last, "" when none
};

}  // namespace ostrel::service
