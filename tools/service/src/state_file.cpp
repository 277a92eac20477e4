#include "state_file.hpp"

#include "base/files.hpp"
#include "base/log.hpp"

namespace ostrel::service {

Result<std::optional<Json>> StateFile::load() const {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) return std::optional<Json>();
  auto text = readFile(path_);
  if (!text) return std::unexpected(text.error());
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(path_.string() + ": not a JSON object");
  return std::optional<Json>(std::move(j));
}

Result<void> StateFile::save(const std::function<Json()>& snapshot) {
  std::lock_guard lk(mu_);
  std::string text = snapshot().dump(2) + "\n";
  auto r = writeFileAtomic(path_, text, 0600);
  if (!r) say("service: could not save state: {}", r.error().message());
  return r;
}

}  // namespace ostrel::service
