#pragma once
// playlist.json, the shell state: everything the shell page shows comes from
// this one file beside it. Every writer goes through writeShellState, and a
// reader never sees a half-written file.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/timefmt.hpp"

namespace ostrel {

struct PlaylistShellItem {
  std::string id;   // the layout id, or a fixed id of a take-over writer
  std::string url;  // file:// address of the page
  int64_t durationSeconds = 0;
};

struct PairingShellState {
  std::string code;
  std::string expiresAt;  // written only when not empty
};

struct PlaylistShell {
  std::vector<PlaylistShellItem> items;  // written as [] when empty, never null
  std::string updatedAt;                 // set by writeShellState
  std::string message;                   // written only when not empty
  std::string fallbackVideoUrl;          // written only when not empty
  std::optional<PairingShellState> pairing;
  int beaconPort = 0;     // set by writeShellState; written only when not 0
  std::string beaconKey;  // set by writeShellState; written only when not empty
};

// The key of this process's beacon calls: made once, at first use, by
// randomId(), and the same for the rest of the process.
const std::string& beaconKey();

// Compact JSON with keys in the file's fixed order: items, updatedAt,
// message, fallbackVideoUrl, pairing, beaconPort, beaconKey.
std::string encodeShellState(const PlaylistShell& shell);

// Writes cacheDir/playlist.json. The beacon port and key and the update time
// ("now", in UTC to the second) replace whatever the caller put there. The
// text goes to playlist.json.tmp first and is renamed over the file only when
// complete, so a failed write leaves the earlier file as it was. Callers that
// must not fail ignore the result; the next write tries again.
Result<void> writeShellState(const std::filesystem::path& cacheDir, PlaylistShell shell, int beaconPort,
                             std::string_view beaconKey, TimePoint now);

// The one writer of playlist.json for a running player: pairing and playback
// both show their state through it, with the beacon's port once it listens.
class ShellStateWriter {
public:
  ShellStateWriter(std::filesystem::path cacheDir, const Clock& clock) : cacheDir_(std::move(cacheDir)), clock_(clock) {}
  // Failures are ignored: the next write tries again.
  void write(const PlaylistShell& shell) const;
  // Writes unless takenOver() answers true. The answer and the write are one
  // step for every other writer: a takeover that opens its window and writes
  // while this call decides lands after this write, never under it.
  void writeUnless(const std::function<bool()>& takenOver, const PlaylistShell& shell) const;
  void setBeaconPort(int port) { beaconPort_.store(port); }

private:
  const std::filesystem::path cacheDir_;
  const Clock& clock_;
  std::atomic<int> beaconPort_{0};
  mutable std::mutex mu_;  // one write at a time
};

}  // namespace ostrel
