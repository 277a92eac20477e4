#pragma once
// The record log: everything a device reports (heartbeats, health, proof of
// play, logs, pictures, command reports, remote-support failures), appended
// to <kind>.jsonl in the data folder and the newest of each kind kept in
// memory.
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "state_file.hpp"

namespace ostrel::service {

// A record of something the player sent.
struct Record {
  std::string id;
  std::string deviceId;
  std::string receivedAt;
  Json data;  // kind-specific
};

class RecordLog {
public:
  // keep: records per kind held in memory.
  RecordLog(std::filesystem::path dir, size_t keep, IdSequence& ids) : dir_(std::move(dir)), keep_(keep), ids_(ids) {}

  // The kinds there are, each one file.
  static const std::set<std::string>& kinds();

  // A record from the device, received now, without an id or data yet.
  static Record make(const std::string& deviceId, TimePoint now);
  // Appends to the kind's file and keeps it; a record without an id gets the
  // next number.
  void add(const std::string& kind, Record r);

  // Reads the files back (a torn last line after a crash is skipped).
  // Returns the newest heartbeat of each device: heartbeats do not save the
  // state, their file has the newest one.
  std::map<std::string, TimePoint> load();

  // Newest first, of one device when deviceId is not empty, at most limit.
  Json list(const std::string& kind, const std::string& deviceId, size_t limit) const;
  // The newest record of kind from the device, for the kinds kept per device
  // (health, screenshots); none when it never sent one.
  std::optional<Record> latest(const std::string& kind, const std::string& deviceId) const;
  // The device's newest log uploads, newest first, their texts cut to the end.
  Json recentLogs(const std::string& deviceId) const;
  // A device paired again under the same id starts with an empty status.
  void forgetLatest(const std::string& deviceId);

  size_t keep() const { return keep_; }
  // The next number of the running sequence, for ids made before the record.
  uint64_t nextId() { return ids_.next(); }

private:
  const std::filesystem::path dir_;
  const size_t keep_;
  IdSequence& ids_;

  mutable std::mutex mu_;
  std::map<std::string, std::deque<Record>> records_;
  // kind -> device id -> its newest record. The lists above are shared by
  // every device and capped, so a quiet device's last report would drop out
  // of them; this keeps one per device.
  std::map<std::string, std::map<std::string, Record>> latest_;
  std::mutex fileMu_;  // appends to the record files
};

}  // namespace ostrel::service
