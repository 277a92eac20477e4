#include "base/storage_notice.hpp"

#include <cerrno>
#include <system_error>

#include "base/log.hpp"

namespace ostrel {

namespace {
// A refused file that is never written again (a layout dropped from the
// playlist meanwhile) must not grow the set without end.
constexpr size_t kRememberedFiles = 256;
}  // namespace

bool isNoSpace(const Error& e) {
  // The kind nearest to the message counts.
  const auto* code = e.find<std::errc>();
  if (code == nullptr) return false;
  if (*code == std::errc::no_space_on_device) return true;
#ifdef EDQUOT
  if (static_cast<int>(*code) == EDQUOT) return true;
#endif
  return false;
}

Error errnoError(std::string message, int err) { return Error::withDetail(std::move(message), std::errc(err)); }

StorageNotice::StorageNotice(std::function<void(const std::string&)> out) : out_(std::move(out)) {}

void StorageNotice::failed(const std::filesystem::path& file, const Error& e) {
  if (!isNoSpace(e)) return;
  bool first = false;
  {
    std::lock_guard lk(mu_);
    if (refused_.size() < kRememberedFiles) refused_.insert(file.string());
    first = !full_;
    full_ = true;
  }
  if (first && out_) out_("storage full, saving paused until there is room again: " + e.message());
}

void StorageNotice::saved(const std::filesystem::path& file) {
  {
    std::lock_guard lk(mu_);
    // Only a file that was refused tells that the room is back: a small file
    // may well fit while the disk is still too full for the others.
    if (!full_ || refused_.count(file.string()) == 0) return;
    full_ = false;
    refused_.clear();
  }
  if (out_) out_("storage has room again: saving resumed");
}

bool StorageNotice::full() const {
  std::lock_guard lk(mu_);
  return full_;
}

StorageNotice& storageNotice() {
  static StorageNotice notice([](const std::string& line) { printLine(line); });
  return notice;
}

}  // namespace ostrel
