#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fmt/format.h>

#include "base/files.hpp"
#include "guardian/handles.hpp"
#include "guardian/owned_fd_posix.hpp"

namespace ostrel::guardian {

namespace fs = std::filesystem;

namespace {

struct NothingThere {};

Error openError(const fs::path& p, int err) {
  std::string message = "open " + p.string() + ": " + errnoText(err);
  if (err == ENOENT) return Error::withDetail(std::move(message), NothingThere{});
  return Error(std::move(message));
}

// Root, or the account this process runs as (the guardian runs as root; a
// test runs it as whoever starts it).
bool ownerTrusted(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

Result<void> writeAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errnoText(n < 0 ? errno : EIO));
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

bool notFound(const Error& e) { return e.find<NothingThere>() != nullptr; }

DirHandle::DirHandle(DirHandle&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

DirHandle& DirHandle::operator=(DirHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

DirHandle::~DirHandle() {
  if (fd_ >= 0) ::close(fd_);
}

bool DirHandle::valid() const { return fd_ >= 0; }

Result<DirHandle> DirHandle::open(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    // ELOOP: a link in the folder's place.
    return fail(openError(dir, e == ELOOP ? ENOTDIR : e));
  }
  DirHandle h;
  h.fd_ = fd;
  h.path_ = dir;
  return h;
}

Result<void> DirHandle::checkPrivileged() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail("stat " + path_.string() + ": " + errnoText(errno));
  if (!ownerTrusted(st.st_uid) || (st.st_mode & S_IWOTH) != 0)
    return fail(fmt::format("{} is owned by uid {} with mode {:04o}, not by root and closed to others", path_.string(),
                            static_cast<long>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777)));
  return {};
}

bool DirHandle::exists(const std::string& name) const {
  struct stat st {};
  return bareFileName(name) && ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool DirHandle::isSingleRegularFile(const std::string& name) const {
  struct stat st {};
  if (!bareFileName(name) || ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

Result<std::string> DirHandle::readRegular(const std::string& name, uint64_t cap, Trust trust) const {
  if (!bareFileName(name)) return fail(openError(path_ / name, EINVAL));
  // O_NONBLOCK: a pipe put in the file's place answers at once instead of
  // waiting for a writer; regular files ignore it.
  Fd f(::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (f.get() < 0) return fail(openError(path_ / name, errno));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return fail("stat " + (path_ / name).string() + ": " + errnoText(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (trust == Trust::Privileged) {
    if (!ownerTrusted(st.st_uid)) return fail(fmt::format("owned by uid {}, not root", static_cast<long>(st.st_uid)));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return fail(fmt::format("writable by group or others (mode {:04o})", static_cast<unsigned>(st.st_mode & 07777)));
  }
  if (static_cast<uint64_t>(st.st_size) > cap) return fail(fmt::format("too large ({} bytes)", st.st_size));
  // Up to one byte beyond the cap: a file that grew after the size check.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(cap + 1, static_cast<uint64_t>(st.st_size) + 4096));
  std::string data(want, '\0');
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(f.get(), data.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read " + (path_ / name).string() + ": " + errnoText(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > cap) return fail("exceeds size cap");
  data.resize(got);
  return data;
}

void DirHandle::removeFile(const std::string& name) const {
  if (bareFileName(name)) (void)::unlinkat(fd_, name.c_str(), 0);
}

Result<void> DirHandle::replaceFile(const std::string& name, std::string_view data, unsigned mode) const {
  if (!bareFileName(name)) return fail(openError(path_ / name, EINVAL));
  const std::string tmp = name + "." + randomHex() + ".tmp";
  const fs::path shown = path_ / tmp;
  Fd f(::openat(fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (f.get() < 0) return fail(openError(shown, errno));
  auto undo = [&](const std::string& what, const std::string& why) {
    (void)::unlinkat(fd_, tmp.c_str(), 0);
    return fail(what + " " + shown.string() + ": " + why);
  };
  // The mode asked for, whatever the umask, set on the file just made.
  if (::fchmod(f.get(), mode) != 0) return undo("chmod", errnoText(errno));
  if (auto r = writeAll(f.get(), data); !r) return undo("write", r.error().message());
  if (::fsync(f.get()) != 0) return undo("sync", errnoText(errno));
  if (::close(f.release()) != 0) return undo("close", errnoText(errno));
  if (::renameat(fd_, tmp.c_str(), fd_, name.c_str()) != 0) {
    const int e = errno;
    (void)::unlinkat(fd_, tmp.c_str(), 0);
    return fail("rename " + shown.string() + " " + (path_ / name).string() + ": " + errnoText(e));
  }
  return {};
}

Result<void> DirHandle::appendFile(const std::string& name, std::string_view data) const {
  if (!bareFileName(name)) return fail(openError(path_ / name, EINVAL));
  Fd f(::openat(fd_, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                0600));
  if (f.get() < 0) return fail(openError(path_ / name, errno));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return fail("stat " + (path_ / name).string() + ": " + errnoText(errno));
  // A second name would make this a write into a file that lives elsewhere.
  if (!S_ISREG(st.st_mode) || !ownerTrusted(st.st_uid) || st.st_nlink != 1)
    return fail((path_ / name).string() + " is not a regular file of this account with a single name");
  if (auto r = writeAll(f.get(), data); !r) return fail("write " + (path_ / name).string() + ": " + r.error().message());
  return {};
}

}  // namespace ostrel::guardian
