#pragma once
// File helpers. Files that another reader may read while they are rewritten
// go through writeFileAtomic: a temporary name, a flush, then a rename.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ostrel {

namespace fs = std::filesystem;

// Writes data to path + ".tmp", flushes it to disk, and renames it over path.
// Writers of the same path within this process are serialised, so they never
// share the temporary file. The parent folder must exist unless makeParents.
// A failure leaves the file as it was and removes the temporary file; its
// error carries the errno (std::errc), and a save refused for want of space
// is told to storageNotice() (base/storage_notice.hpp), as is the next save
// of that file that succeeds.
Result<void> writeFileAtomic(const fs::path& path, std::string_view data, unsigned mode = 0644,
                             bool makeParents = false);

// Gives the file at path the second name aside while it stays at path (a
// hard link), so that a new file can then be renamed over path with no
// moment at which path is missing, not even for a process killed between
// the two steps. False where that cannot be done: no hard links on that
// file system, no right to make one, and on Windows, whose running
// executable cannot be replaced by a rename anyway; the caller then moves
// the file aside instead. aside must not exist.
bool linkAside(const fs::path& path, const fs::path& aside);

Result<std::string> readFile(const fs::path& path);

// Removes a file if it is there; a failure is not worth reporting (a
// leftover temporary file, a file that may already be gone).
inline void removeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}
// Creates a folder and its missing ancestors with mode 0755.
Result<void> makeDirs(const fs::path& dir);
// Creates a folder as makeDirs does and makes the folder itself readable by
// this account alone (mode 0700; its ancestors keep theirs). A folder that
// is a link or belongs to another account is refused. On Windows the folder
// is only created: access there is the folder's ACL, set by the install.
Result<void> makePrivateDir(const fs::path& dir);

// An id from outside (a layout, an asset, a camera) that becomes part of a
// file name: refused as "invalid id %q" when it is empty, "." or "..", or
// holds a folder separator, a drive colon or a NUL.
Result<void> checkFileNameId(std::string_view id);

// fopen for a path of any characters (the narrow fopen of Windows reads
// names in the ANSI code page).
std::FILE* openFile(const fs::path& path, const char* mode);

// Text of an errno value, as the operating system words it.
std::string errnoText(int err);

}  // namespace ostrel
