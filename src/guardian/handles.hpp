#pragma once
// Files in folders that other accounts can write, as the guardian (root or
// SYSTEM) must handle them: the folder is opened once, without following a
// link in its place, and every file in it is then reached through that
// handle by a bare name. Nothing is followed, nothing is created under a
// name someone else could have planted, no mode is changed by path, and a
// pipe or a device in a file's place never stalls a read.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ostrel::guardian {

// What a file must be before its content counts, beyond being a regular
// file within the size cap.
enum class Trust {
  Any,         // a file of anyone (its bytes are verified afterwards)
  Privileged,  // owned by root (SYSTEM or Administrators on Windows, or the
               // account this process runs as), writable by nobody else
};

class DirHandle {
public:
  DirHandle() = default;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  DirHandle(DirHandle&& o) noexcept;
  DirHandle& operator=(DirHandle&& o) noexcept;
  ~DirHandle();

  // The folder itself, never a link (or reparse point) in its place. The
  // error says "not found" through notFound() when nothing is there.
  static Result<DirHandle> open(const std::filesystem::path& dir);

  // Owned by root (or by the account this process runs as) and not writable
  // by others; a group may write it. Windows: always true (the folder's
  // access list is the installation's business there).
  Result<void> checkPrivileged() const;

  const std::filesystem::path& path() const { return path_; }
  bool valid() const;

  // Whether something, of any kind, carries this name.
  bool exists(const std::string& name) const;
  // A regular file with no second name anywhere, not a link or reparse point.
  bool isSingleRegularFile(const std::string& name) const;

  // The whole content of a regular file, read once through one handle:
  // "not a regular file", "too large (%d bytes)", "exceeds size cap" (it grew
  // while being read), or the open error (notFound() when it is missing).
  Result<std::string> readRegular(const std::string& name, uint64_t cap, Trust trust = Trust::Any) const;

  // Removes a file or link of that name; never a folder.
  void removeFile(const std::string& name) const;

  // Replaces name with data: a new file of a random name, created
  // exclusively, given its mode on the open handle, flushed, then renamed
  // over name.
  Result<void> replaceFile(const std::string& name, std::string_view data, unsigned mode) const;

  // Appends to name, created (mode 0600) when missing; refused when what is
  // there is not a regular file of this account with a single name.
  Result<void> appendFile(const std::string& name, std::string_view data) const;

private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  std::filesystem::path path_;
};

// Whether an error from DirHandle says that nothing was there.
bool notFound(const Error& e);

// A bare file name: not empty, no separator, not "." or "..".
bool bareFileName(std::string_view name);

// 16 lower-case hex digits from the system's random source.
std::string randomHex();

}  // namespace ostrel::guardian
