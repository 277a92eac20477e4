#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <io.h>
#include <fcntl.h>

#include "base/error.hpp"
#include "guardian/pending.hpp"

namespace ostrel::guardian {

namespace fs = std::filesystem;

std::FILE* openStagedNoFollow(const fs::path& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target,
  // so the regular-file check below sees what is really there.
  HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "rb");
  if (!f) _close(fd);
  return f;
}

bool isReparsePoint(const fs::path& path) {
  DWORD a = GetFileAttributesW(path.wstring().c_str());
  // Failing safe: what cannot be read counts as a link.
  return a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

Result<void> writeGuardianOwnedFile(const fs::path& path, std::string_view bytes) {
  HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail("create " + path.string() + ": error " + std::to_string(GetLastError()));
  size_t off = 0;
  while (off < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - off, 1u << 20));
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + off, chunk, &n, nullptr) || n == 0) {
      DWORD e = GetLastError();
      CloseHandle(h);
      return fail("write " + path.string() + ": error " + std::to_string(e));
    }
    off += n;
  }
  if (!FlushFileBuffers(h)) {
    DWORD e = GetLastError();
    CloseHandle(h);
    return fail("flush " + path.string() + ": error " + std::to_string(e));
  }
  CloseHandle(h);
  return {};
}

}  // namespace ostrel::guardian
