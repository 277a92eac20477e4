// Windows side of the file helpers. Wide-character calls throughout, so that
// folders with names outside the ANSI code page work; the replacement of a
// file that readers may hold open is MoveFileExW with write-through, the
// Windows form of an atomic rename.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/files.hpp"
#include "base/storage_notice.hpp"
#include "base/text.hpp"

namespace ostrel {

namespace {

std::mutex& pathLock(const fs::path& p) {
  static std::mutex registryMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lk(registryMu);
  std::error_code ec;
  auto key = fs::absolute(p, ec).lexically_normal().string();
  auto& m = locks[toLower(key)];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

std::string win32Text(DWORD code) {
  wchar_t buf[512] = {0};
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                           512, nullptr);
  if (n == 0) return "error " + std::to_string(code);
  std::string s = trimSpace(fs::path(std::wstring(buf, n)).string());
  while (!s.empty() && s.back() == '.') s.pop_back();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The errno value closest to a Win32 error, so callers can tell a missing
// file from other failures the same way on every system.
int errnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    default:
      return EIO;
  }
}

Error opError(std::string_view op, const fs::path& p, DWORD code) {
  return Error::withDetail(std::string(op) + " " + p.string() + ": " + win32Text(code),
                           std::errc(errnoOf(code)));
}

// FILE_RENAME_INFO as Windows 10 1607 and later read it, with flags in place
// of the one replace flag (mingw declares it only for newer target versions).
struct RenameInfoEx {
  DWORD flags;
  HANDLE rootDirectory;
  DWORD fileNameLength;
  WCHAR fileName[1];
};
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

// Renames the open file over target with POSIX semantics: the target is
// replaced even while a reader holds it open (sharing deletion, as browsers
// and readFile do), which a plain MoveFileExW refuses. Answers 0 or the
// Win32 error.
DWORD renameOpenFileOver(HANDLE f, const fs::path& target) {
  std::wstring name = fs::absolute(target).wstring();
  std::vector<unsigned char> buf(offsetof(RenameInfoEx, fileName) + (name.size() + 1) * sizeof(WCHAR), 0);
  auto* info = reinterpret_cast<RenameInfoEx*>(buf.data());
  info->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->rootDirectory = nullptr;
  info->fileNameLength = static_cast<DWORD>(name.size() * sizeof(WCHAR));
  std::memcpy(info->fileName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  if (SetFileInformationByHandle(f, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()))) return 0;
  return GetLastError();
}

// Systems and file systems without the POSIX rename answer one of these;
// the plain replacement is then the best there is.
bool posixRenameUnsupported(DWORD e) {
  return e == ERROR_INVALID_PARAMETER || e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION;
}

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  void close() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
};

}  // namespace

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Result<void> makePrivateDir(const fs::path& dir) { return makeDirs(dir); }

Result<void> makeDirs(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    // A drive or share root ("C:", "C:\", "\\server\share") needs no making.
    if (!cur.has_relative_path()) continue;
    if (fs::is_directory(cur, ec)) continue;
    if (!CreateDirectoryW(cur.c_str(), nullptr)) {
      DWORD e = GetLastError();
      if (e != ERROR_ALREADY_EXISTS) return fail(opError("mkdir", cur, e));
    }
    if (!fs::is_directory(cur, ec)) return fail(opError("mkdir", cur, ERROR_DIRECTORY));
  }
  return {};
}

namespace {

Result<void> writeFileAtomicLocked(const fs::path& path, std::string_view data) {
  fs::path tmp = path;
  tmp += ".tmp";
  Handle f;
  // DELETE access: the handle itself renames the file over the target.
  f.h = CreateFileW(tmp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return fail(opError("open", tmp, GetLastError()));
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(f.h, data.data() + off, chunk, &n, nullptr)) {
      DWORD e = GetLastError();
      f.close();
      DeleteFileW(tmp.c_str());
      return fail(opError("write", tmp, e));
    }
    off += n;
  }
  if (!FlushFileBuffers(f.h)) {
    DWORD e = GetLastError();
    f.close();
    DeleteFileW(tmp.c_str());
    return fail(opError("sync", tmp, e));
  }
  DWORD renamed = renameOpenFileOver(f.h, path);
  f.close();
  if (renamed != 0 && !posixRenameUnsupported(renamed)) {
    DeleteFileW(tmp.c_str());
    return fail(Error::withDetail("rename " + tmp.string() + " " + path.string() + ": " + win32Text(renamed),
                                  std::errc(errnoOf(renamed))));
  }
  if (renamed != 0 && !MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = GetLastError();
    DeleteFileW(tmp.c_str());
    return fail(Error::withDetail("rename " + tmp.string() + " " + path.string() + ": " + win32Text(e),
                                  std::errc(errnoOf(e))));
  }
  return {};
}

}  // namespace

Result<void> writeFileAtomic(const fs::path& path, std::string_view data, unsigned /*mode*/, bool makeParents) {
  // Windows files have no mode bits; the folder's access list applies.
  if (makeParents) {
    if (auto r = makeDirs(path.parent_path()); !r) return r;
  }
  std::lock_guard lk(pathLock(path));
  auto r = writeFileAtomicLocked(path, data);
  if (r) storageNotice().saved(path);
  else storageNotice().failed(path, r.error());
  return r;
}

// The running executable cannot be replaced by a rename here: it is moved
// aside and the new one moved into its place.
bool linkAside(const fs::path&, const fs::path&) { return false; }

Result<std::string> readFile(const fs::path& path) {
  // Others may replace the file while it is read: share delete as well.
  Handle f;
  f.h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return fail(opError("open", path, GetLastError()));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.h, buf, sizeof buf, &n, nullptr)) return fail(opError("read", path, GetLastError()));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

std::FILE* openFile(const fs::path& path, const char* mode) {
  std::wstring wmode;
  for (const char* c = mode; *c; ++c) wmode.push_back(static_cast<wchar_t>(*c));
  return _wfopen(path.c_str(), wmode.c_str());
}

}  // namespace ostrel
