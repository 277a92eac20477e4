#pragma once
// The state file: what the service must still know after a restart (devices,
// hashed tokens, commands, settings), as one JSON object in state.json of the
// data folder. Each part of the service writes its own keys into it; this
// reads it back and writes it whole, to a temporary name that is then renamed
// so that a reader (or a crash) never meets half a file.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "base/error.hpp"
#include "base/json.hpp"

namespace ostrel::service {

class StateFile {
public:
  explicit StateFile(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  // The saved state; none when there is no file yet. A file that cannot be
  // read or is not a JSON object is an error: starting empty would drop every
  // pairing at the next save.
  Result<std::optional<Json>> load() const;

  // Writes what snapshot returns. Saves run one at a time and each takes its
  // snapshot inside, so the file always ends with the newest state. A failed
  // write prints one line and leaves the earlier file.
  Result<void> save(const std::function<Json()>& snapshot);

private:
  const std::filesystem::path path_;
  std::mutex mu_;
};

// The running number in record, command and picture ids, kept in the state
// file so that ids are not reused after a restart.
class IdSequence {
public:
  uint64_t next() { return ++n_; }
  uint64_t current() const { return n_.load(); }
  void restore(uint64_t n) { n_.store(n); }

private:
  std::atomic<uint64_t> n_{0};
};

}  // namespace ostrel::service
