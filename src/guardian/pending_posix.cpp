#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/error.hpp"
#include "base/files.hpp"
#include "guardian/pending.hpp"

namespace ostrel::guardian {

namespace fs = std::filesystem;

Result<void> writeGuardianOwnedFile(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("create " + path.string() + ": " + errnoText(errno));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return fail("write " + path.string() + ": " + errnoText(e));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail("flush " + path.string() + ": " + errnoText(e));
  }
  if (::close(fd) != 0) return fail("close " + path.string() + ": " + errnoText(errno));
  return {};
}

}  // namespace ostrel::guardian
