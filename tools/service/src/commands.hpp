#pragma once
// Commands queued for devices by an administrator, with the reports the
// devices send back. One lock guards them.
#include <chrono>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "state_file.hpp"
#include "util.hpp"

namespace ostrel::service {

class CommandQueue {
public:
  explicit CommandQueue(IdSequence& ids) : ids_(ids) {}

  // One command for each device, in order; their ids.
  std::vector<std::string> queue(const std::vector<std::string>& deviceIds, const std::string& type,
                                 const Json& payload, TimePoint now);
  // The device's pending commands, oldest first, as the device gets them.
  Json pendingFor(const std::string& deviceId) const;
  size_t pendingCount(const std::string& deviceId) const;
  size_t pendingTotal() const;
  size_t countFor(const std::string& deviceId) const;

  // A device's report on one of its commands; the command's type. status is
  // ACKED, COMPLETED or FAILED; error "" when none.
  std::expected<std::string, Refusal> report(const std::string& commandId, const std::string& deviceId,
                                             const std::string& status, const Json& result, const std::string& error,
                                             const std::string& receivedAt, TimePoint now);
  // Cancels a pending command; the command as listed.
  std::expected<Json, Refusal> cancel(const std::string& commandId, TimePoint now);
  // Drops the device's pending commands (the device is gone).
  void dropPending(const std::string& deviceId);

  // Newest first, filtered by id, device and status where not empty, with
  // device, update time and reports.
  Json list(const std::string* commandId, const std::string& deviceId, const std::string& status) const;
  // The device's newest commands, newest first, at most limit.
  Json recentFor(const std::string& deviceId, size_t limit) const;

  // The queue's part of the state file: commands. Finished
  // commands beyond the newest thousand are dropped first.
  void saveTo(Json& state);
  void loadFrom(const Json& state);

private:
  struct Command {
    std::string id;
    std::string deviceId;
    std::string type;
    Json payload;
    std::string status = "PENDING";  // PENDING, ACKED, COMPLETED, FAILED, CANCELLED
    TimePoint createdAt;
    TimePoint updatedAt;
    Json reports = Json::array();
  };

  // Under mu_.
  std::vector<std::string> queueLocked(const std::vector<std::string>& deviceIds, const std::string& type,
                                       const Json& payload, TimePoint now);
  static Json commandJson(const Command& c);
  static Json fullJson(const Command& c);

  IdSequence& ids_;
  mutable std::mutex mu_;
  std::vector<Command> commands_;
};

}  // namespace ostrel::service
