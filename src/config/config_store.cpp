#include "config/config_store.hpp"

#include <utility>

namespace ostrel {

ConfigStore::ConfigStore(Config initial, std::string path) : cfg_(std::move(initial)), path_(std::move(path)) {}

Config ConfigStore::snapshot() const {
  std::lock_guard lk(mu_);
  return cfg_;
}

void ConfigStore::update(const std::function<void(Config&)>& change) {
  std::lock_guard lk(mu_);
  change(cfg_);
}

Result<void> ConfigStore::save() {
  // Snapshot and write under one save lock: a later change is never
  // overwritten by an earlier snapshot that lost the race to the file. The
  // record's own lock is not held while writing, so readers never wait on the disk.
  std::lock_guard save(saveMu_);
  const Config before = snapshot();
  Config repaired = before;
  auto r = saveConfig(path_, repaired);
  update([&](Config& running) { keepRepairs(running, before, repaired); });
  behind_ = !r;
  return r;
}

Result<void> ConfigStore::saveIfBehind() {
  {
    std::lock_guard save(saveMu_);
    if (!behind_) return {};
  }
  return save();
}

const std::string& ConfigStore::path() const { return path_; }

}  // namespace ostrel
