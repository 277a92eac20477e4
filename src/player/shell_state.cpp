#include "player/shell_state.hpp"

#include "platform/identity.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

namespace ostrel {

const std::string& beaconKey() {
  static const std::string key = randomId();
  return key;
}

std::string encodeShellState(const PlaylistShell& shell) {
  OrderedJson items = OrderedJson::array();
  for (const auto& it : shell.items) {
    OrderedJson item = OrderedJson::object();
    item["id"] = it.id;
    item["url"] = it.url;
    item["durationSeconds"] = it.durationSeconds;
    items.push_back(std::move(item));
  }
  OrderedJson j = OrderedJson::object();
  j["items"] = std::move(items);
  j["updatedAt"] = shell.updatedAt;
  if (!shell.message.empty()) j["message"] = shell.message;
  if (!shell.fallbackVideoUrl.empty()) j["fallbackVideoUrl"] = shell.fallbackVideoUrl;
  if (shell.pairing) {
    OrderedJson p = OrderedJson::object();
    p["code"] = shell.pairing->code;
    if (!shell.pairing->expiresAt.empty()) p["expiresAt"] = shell.pairing->expiresAt;
    j["pairing"] = std::move(p);
  }
  if (shell.beaconPort != 0) j["beaconPort"] = shell.beaconPort;
  if (!shell.beaconKey.empty()) j["beaconKey"] = shell.beaconKey;
  // Invalid UTF-8 in a caller's text is replaced, never a reason to skip the write.
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<void> writeShellState(const std::filesystem::path& cacheDir, PlaylistShell shell, int beaconPort,
                             std::string_view key, TimePoint now) {
  shell.beaconPort = beaconPort;
  shell.beaconKey = std::string(key);
  shell.updatedAt = formatRfc3339Utc(now);
  std::string text;
  try {
    text = encodeShellState(shell);
  } catch (const std::exception& e) {
    return fail(std::string("encode shell state: ") + e.what());
  }
  // writeFileAtomic serialises the writers of one path in this process, so
  // no two writes ever share the temporary file.
  return writeFileAtomic(cacheDir / "playlist.json", text, 0644);
}

void ShellStateWriter::write(const PlaylistShell& shell) const {
  std::lock_guard lk(mu_);
  (void)writeShellState(cacheDir_, shell, beaconPort_.load(), beaconKey(), clock_.now());
}

void ShellStateWriter::writeUnless(const std::function<bool()>& takenOver, const PlaylistShell& shell) const {
  std::lock_guard lk(mu_);
  if (takenOver()) return;
  (void)writeShellState(cacheDir_, shell, beaconPort_.load(), beaconKey(), clock_.now());
}

}  // namespace ostrel
