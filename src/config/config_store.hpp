#pragma once
// The running configuration record: one owner, one lock, and saves that
// never interleave.
#include <functional>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "config/config.hpp"

namespace ostrel {

class ConfigStore {
public:
  ConfigStore(Config initial, std::string path);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // A consistent copy of the record.
  Config snapshot() const;
  // Runs change on the record under the lock; change must not call back
  // into the store.
  void update(const std::function<void(Config&)>& change);
  // Saves a consistent copy to path(); saves never interleave. What the save
  // repaired (a browser found only now, an interval below 1) is applied to
  // the running record too, but a field changed meanwhile keeps its newer
  // value. The repairs are applied even when writing the file fails.
  Result<void> save();
  // Saves again when the last save failed (a full disk, say): the record in
  // memory is the one that counts, and the file catches up with it as soon
  // as it can. Nothing to do when the file is up to date.
  Result<void> saveIfBehind();
  const std::string& path() const;

private:
  mutable std::mutex mu_;
  std::mutex saveMu_;  // taken before mu_, never the other way round
  Config cfg_;
  bool behind_ = false;  // the last save failed; guarded by saveMu_
  const std::string path_;
};

}  // namespace ostrel
