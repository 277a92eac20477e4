#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <io.h>
#include <fcntl.h>

#include "base/error.hpp"
#include "guardian/pending.hpp"

namespace ostrel::guardian {

namespace fs = std::filesystem;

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
