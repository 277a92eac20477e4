#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "base/files.hpp"
#include "base/storage_notice.hpp"

namespace ostrel {

namespace {

std::mutex& pathLock(const fs::path& p) {
  static std::mutex registryMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lk(registryMu);
  auto& m = locks[fs::absolute(p).lexically_normal().string()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

Error opError(std::string_view op, const fs::path& p, int err) {
  return Error(std::string(op) + " " + p.string() + ": " + errnoText(err));
}

}  // namespace

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Result<void> makePrivateDir(const fs::path& dir) {
  if (auto r = makeDirs(dir); !r) return r;
  // On the folder itself, never through a link planted in its place.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(opError("open", dir, errno));
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) err = errno;
  else if (st.st_uid != ::geteuid()) err = EPERM;
  else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) err = errno;
  ::close(fd);
  if (err != 0) return fail(opError("make private", dir, err));
  return {};
}

Result<void> makeDirs(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (fs::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return fail(opError("mkdir", cur, errno));
    if (!fs::is_directory(cur, ec)) return fail(opError("mkdir", cur, ENOTDIR));
  }
  return {};
}

namespace {

Result<void> writeFileAtomicLocked(const fs::path& path, std::string_view data, unsigned mode) {
  fs::path tmp = path;
  tmp += ".tmp";
  // Every failure carries its errno, so that a full disk is told apart.
  auto failWith = [&](std::string_view op, int e) {
    ::unlink(tmp.c_str());
    return fail(errnoError(std::string(op) + " " + tmp.string() + ": " + errnoText(e), e));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return failWith("open", errno);
  // open() honours the umask; the mode asked for is the mode wanted.
  (void)::fchmod(fd, mode);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return failWith("write", e);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return failWith("sync", e);
  }
  if (::close(fd) != 0) return failWith("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(errnoError("rename " + tmp.string() + " " + path.string() + ": " + errnoText(e), e));
  }
  return {};
}

}  // namespace

Result<void> writeFileAtomic(const fs::path& path, std::string_view data, unsigned mode, bool makeParents) {
  if (makeParents) {
    if (auto r = makeDirs(path.parent_path()); !r) return r;
  }
  std::lock_guard lk(pathLock(path));
  auto r = writeFileAtomicLocked(path, data, mode);
  if (r) storageNotice().saved(path);
  else storageNotice().failed(path, r.error());
  return r;
}

bool linkAside(const fs::path& path, const fs::path& aside) { return ::link(path.c_str(), aside.c_str()) == 0; }

std::FILE* openFile(const fs::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

Result<std::string> readFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return fail(Error::withDetail("open " + path.string() + ": " + errnoText(e), std::errc(e)));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(opError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace ostrel
