#include "records.hpp"

#include <algorithm>
#include <fstream>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace ostrel::service {

namespace {

// The kinds whose newest record is also kept per device, for the device's
// status in the admin interface.
bool keptPerDevice(const std::string& kind) { return kind == "health" || kind == "screenshots"; }

// How much of a device's logs its status carries: the newest uploads, each
// cut to its last part (the newest lines are the ones looked for).
constexpr size_t kStatusLogUploads = 5;
constexpr size_t kStatusLogBytes = 64 * 1024;

// The end of text, at most limit bytes, begun at a line start when one lies
// within it and never inside a UTF-8 sequence (the JSON writer refuses
// broken sequences).
std::string tailOf(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t at = text.size() - limit;
  if (size_t nl = text.find('\n', at); nl != std::string::npos && nl + 1 < text.size()) return text.substr(nl + 1);
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return text.substr(at);
}

}  // namespace

const std::set<std::string>& RecordLog::kinds() {
  static const std::set<std::string> kinds{"heartbeats", "health",        "playback",
                                           "logs",       "screenshots",   "camera-snapshots",
                                           "command-reports", "remote-support-failures"};
  return kinds;
}

Record RecordLog::make(const std::string& deviceId, TimePoint now) {
  Record rec;
  rec.deviceId = deviceId;
  rec.receivedAt = formatRfc3339Utc(now);
  return rec;
}

void RecordLog::add(const std::string& kind, Record r) {
  if (r.id.empty()) r.id = std::to_string(ids_.next());
  Json line{{"id", r.id}, {"deviceId", r.deviceId}, {"receivedAt", r.receivedAt}, {"data", r.data}};
  {
    std::lock_guard lk(fileMu_);
    std::ofstream out(dir_ / (kind + ".jsonl"), std::ios::app);
    out << line.dump() << '\n';
    if (!out) say("service: could not append to {}.jsonl", kind);
  }
  std::lock_guard lk(mu_);
  if (keptPerDevice(kind)) latest_[kind][r.deviceId] = r;
  auto& q = records_[kind];
  q.push_back(std::move(r));
  while (q.size() > keep_) q.pop_front();
}

std::map<std::string, TimePoint> RecordLog::load() {
  std::map<std::string, TimePoint> heartbeats;
  std::lock_guard lk(mu_);
  for (const auto& kind : kinds()) {
    auto text = readFile(dir_ / (kind + ".jsonl"));
    if (!text) continue;
    auto& q = records_[kind];
    for (const auto& line : split(*text, "\n")) {
      if (trimSpace(line).empty()) continue;
      Json j = Json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.is_object()) continue;  // a torn last line after a crash
      Record r{jsonString(j, "id"), jsonString(j, "deviceId"), jsonString(j, "receivedAt"),
               j.contains("data") ? j["data"] : Json::object()};
      if (kind == "heartbeats") {
        TimePoint& newest = heartbeats[r.deviceId];
        newest = std::max(newest, parseTime(r.receivedAt));
      }
      if (keptPerDevice(kind)) latest_[kind][r.deviceId] = r;
      q.push_back(std::move(r));
      if (q.size() > keep_) q.pop_front();
    }
  }
  return heartbeats;
}

std::optional<Record> RecordLog::latest(const std::string& kind, const std::string& deviceId) const {
  std::lock_guard lk(mu_);
  auto k = latest_.find(kind);
  if (k == latest_.end()) return std::nullopt;
  auto r = k->second.find(deviceId);
  if (r == k->second.end()) return std::nullopt;
  return r->second;
}

void RecordLog::forgetLatest(const std::string& deviceId) {
  std::lock_guard lk(mu_);
  for (auto& [kind, byDevice] : latest_) byDevice.erase(deviceId);
}

Json RecordLog::recentLogs(const std::string& deviceId) const {
  Json out = Json::array();
  std::lock_guard lk(mu_);
  auto it = records_.find("logs");
  if (it == records_.end()) return out;
  for (auto r = it->second.rbegin(); r != it->second.rend() && out.size() < kStatusLogUploads; ++r) {
    if (r->deviceId != deviceId) continue;
    static const std::string none;
    auto t = r->data.find("text");
    const std::string& text = t != r->data.end() && t->is_string() ? t->get_ref<const std::string&>() : none;
    int64_t lines = r->data.contains("lines") ? jsonInt(r->data, "lines")
                    : text.empty()            ? 0
                                              : std::count(text.begin(), text.end(), '\n') + 1;
    std::string shown = tailOf(text, kStatusLogBytes);
    out.push_back(Json{{"id", r->id},
                       {"receivedAt", r->receivedAt},
                       {"lines", lines},
                       {"bytes", text.size()},
                       {"truncated", shown.size() < text.size()},
                       {"text", std::move(shown)}});
  }
  return out;
}

Json RecordLog::list(const std::string& kind, const std::string& deviceId, size_t limit) const {
  Json out = Json::array();
  std::lock_guard lk(mu_);
  auto it = records_.find(kind);
  if (it == records_.end()) return out;
  // Newest first.
  for (auto r = it->second.rbegin(); r != it->second.rend() && out.size() < limit; ++r) {
    if (!deviceId.empty() && r->deviceId != deviceId) continue;
    out.push_back(Json{{"id", r->id}, {"deviceId", r->deviceId}, {"receivedAt", r->receivedAt}, {"data", r->data}});
  }
  return out;
}

}  // namespace ostrel::service
