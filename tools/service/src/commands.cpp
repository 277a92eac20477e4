#include "commands.hpp"

#include <algorithm>

namespace ostrel::service {

Json CommandQueue::commandJson(const Command& c) {
  return Json{{"id", c.id},
              {"type", c.type},
              {"status", c.status},
              {"payload", c.payload.is_null() ? Json::object() : c.payload},
              {"createdAt", timeText(c.createdAt)}};
}

Json CommandQueue::fullJson(const Command& c) {
  Json j = commandJson(c);
  j["deviceId"] = c.deviceId;
  j["updatedAt"] = timeText(c.updatedAt);
  j["reports"] = c.reports;
  return j;
}

std::vector<std::string> CommandQueue::queueLocked(const std::vector<std::string>& deviceIds, const std::string& type,
                                                   const Json& payload, TimePoint now) {
  std::vector<std::string> ids;
  for (const auto& id : deviceIds) {
    Command c;
    c.id = "cmd-" + std::to_string(ids_.next()) + "-" + randomHex(4);
    c.deviceId = id;
    c.type = type;
    c.payload = payload;
    c.createdAt = now;
    c.updatedAt = now;
    ids.push_back(c.id);
    commands_.push_back(std::move(c));
  }
  return ids;
}

std::vector<std::string> CommandQueue::queue(const std::vector<std::string>& deviceIds, const std::string& type,
                                             const Json& payload, TimePoint now) {
  std::lock_guard lk(mu_);
  return queueLocked(deviceIds, type, payload, now);
}

Json CommandQueue::pendingFor(const std::string& deviceId) const {
  Json list = Json::array();
  std::lock_guard lk(mu_);
  for (const auto& cmd : commands_)
    if (cmd.deviceId == deviceId && cmd.status == "PENDING") list.push_back(commandJson(cmd));
  return list;
}

size_t CommandQueue::pendingCount(const std::string& deviceId) const {
  std::lock_guard lk(mu_);
  return std::count_if(commands_.begin(), commands_.end(),
                       [&](const Command& c) { return c.deviceId == deviceId && c.status == "PENDING"; });
}

size_t CommandQueue::pendingTotal() const {
  std::lock_guard lk(mu_);
  return std::count_if(commands_.begin(), commands_.end(), [](const Command& c) { return c.status == "PENDING"; });
}

size_t CommandQueue::countFor(const std::string& deviceId) const {
  std::lock_guard lk(mu_);
  return std::count_if(commands_.begin(), commands_.end(), [&](const Command& c) { return c.deviceId == deviceId; });
}

std::expected<std::string, Refusal> CommandQueue::report(const std::string& commandId, const std::string& deviceId,
                                                         const std::string& status, const Json& result,
                                                         const std::string& error, const std::string& receivedAt,
                                                         TimePoint now) {
  std::lock_guard lk(mu_);
  auto cmd = std::find_if(commands_.begin(), commands_.end(),
                          [&](const Command& x) { return x.id == commandId && x.deviceId == deviceId; });
  if (cmd == commands_.end()) return refuse(404, "unknown command");
  cmd->status = status;
  cmd->updatedAt = now;
  Json report{{"status", status}, {"result", result}, {"receivedAt", receivedAt}};
  if (!error.empty()) report["error"] = error;
  cmd->reports.push_back(report);
  return cmd->type;
}

std::expected<Json, Refusal> CommandQueue::cancel(const std::string& commandId, TimePoint now) {
  std::lock_guard lk(mu_);
  auto cmd = std::find_if(commands_.begin(), commands_.end(), [&](const Command& x) { return x.id == commandId; });
  if (cmd == commands_.end()) return refuse(404, "unknown command");
  if (cmd->status != "PENDING") return refuse(409, "command was already picked up");
  cmd->status = "CANCELLED";
  cmd->updatedAt = now;
  return commandJson(*cmd);
}

void CommandQueue::dropPending(const std::string& deviceId) {
  std::lock_guard lk(mu_);
  std::erase_if(commands_, [&](const Command& cmd) { return cmd.deviceId == deviceId && cmd.status == "PENDING"; });
}

Json CommandQueue::list(const std::string* commandId, const std::string& deviceId, const std::string& status) const {
  std::lock_guard lk(mu_);
  Json out = Json::array();
  for (auto cmd = commands_.rbegin(); cmd != commands_.rend(); ++cmd) {
    if (commandId && cmd->id != *commandId) continue;
    if ((!deviceId.empty() && cmd->deviceId != deviceId) || (!status.empty() && cmd->status != status)) continue;
    out.push_back(fullJson(*cmd));
  }
  return out;
}

Json CommandQueue::recentFor(const std::string& deviceId, size_t limit) const {
  // Newest first; each command's reports in the order they came.
  std::lock_guard lk(mu_);
  Json out = Json::array();
  for (auto cmd = commands_.rbegin(); cmd != commands_.rend() && out.size() < limit; ++cmd) {
    if (cmd->deviceId != deviceId) continue;
    Json j = commandJson(*cmd);
    j["updatedAt"] = timeText(cmd->updatedAt);
    j["reports"] = cmd->reports;
    out.push_back(std::move(j));
  }
  return out;
}

// ---------------------------------------------------------------- state

void CommandQueue::saveTo(Json& s) {
  std::lock_guard lk(mu_);
  // Commands beyond the newest thousand finished ones only make the file grow.
  size_t finished =
      std::count_if(commands_.begin(), commands_.end(), [](const Command& c) { return c.status != "PENDING"; });
  for (auto it = commands_.begin(); finished > 1000 && it != commands_.end();) {
    if (it->status != "PENDING") {
      it = commands_.erase(it);
      --finished;
    } else {
      ++it;
    }
  }
  Json commands = Json::array();
  for (const auto& c : commands_) commands.push_back(fullJson(c));
  s["commands"] = commands;
}

void CommandQueue::loadFrom(const Json& s) {
  std::lock_guard lk(mu_);
  for (const auto& c : jsonArray(s, "commands")) {
    Command cmd;
    cmd.id = jsonString(c, "id");
    if (cmd.id.empty()) continue;
    cmd.deviceId = jsonString(c, "deviceId");
    cmd.type = jsonString(c, "type");
    cmd.payload = jsonObject(c, "payload");
    cmd.status = jsonString(c, "status");
    cmd.createdAt = timeFrom(c, "createdAt");
    cmd.updatedAt = timeFrom(c, "updatedAt");
    cmd.reports = jsonArray(c, "reports");
    commands_.push_back(std::move(cmd));
  }
}

}  // namespace ostrel::service
