#pragma once
// A file descriptor closed when it goes out of scope (POSIX builds only).
#include <unistd.h>

namespace ostrel::guardian {

class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

private:
  int fd_;
};

}  // namespace ostrel::guardian
