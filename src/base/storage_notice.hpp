#pragma once
// The one line a full disk is worth. A player whose data folder fills up
// plays on with what it has saved; rather than a failure line per file and
// per tick, the first save refused for want of space says why, the saves
// refused after it stay quiet, and the first of them that succeeds again
// says that saving works again.
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "base/error.hpp"

namespace ostrel {

// The error, or a cause it wraps, says the disk (or this account's share of
// it) is full.
bool isNoSpace(const Error& e);
// An error with the errno value as its detail, so that isNoSpace and other
// readers of std::errc can tell its kind.
Error errnoError(std::string message, int err);

class StorageNotice {
public:
  explicit StorageNotice(std::function<void(const std::string&)> out);
  // One save of file failed with e; errors other than a full disk are the
  // caller's to report.
  void failed(const std::filesystem::path& file, const Error& e);
  // One save of file succeeded.
  void saved(const std::filesystem::path& file);
  // Whether saves are being refused for want of space.
  bool full() const;

private:
  std::function<void(const std::string&)> out_;
  mutable std::mutex mu_;
  bool full_ = false;
  std::set<std::string> refused_;  // files refused since the notice, up to a bound
};

// The process's notice, printing through printLine; every writer of the
// player's files reports to it.
StorageNotice& storageNotice();

}  // namespace ostrel
