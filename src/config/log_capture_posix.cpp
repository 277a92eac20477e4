#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "base/real_stdout.hpp"
#include "config/log_capture.hpp"

namespace ostrel {

void readLogLines(int fd, LogRing& ring, EchoSink* echo, size_t bufferSize) {
  readLogChunks(
      [fd](char* buf, size_t len) -> long {
        for (;;) {
          ssize_t n = ::read(fd, buf, len);
          if (n < 0 && errno == EINTR) continue;
          // A descriptor that is gone will never give more: that is the end.
          if (n < 0 && errno == EBADF) return 0;
          return static_cast<long>(n);
        }
      },
      ring, echo, bufferSize);
}

namespace {

struct Capture {
  std::mutex mu;
  std::condition_variable cv;
  bool readerDone = false;
  bool echoDone = false;
  LogEchoQueue echo;
  int original = -1;
};

Capture* gCapture = nullptr;

}  // namespace

void initLogCapture() {
  if (gCapture) return;
  int original = ::dup(STDOUT_FILENO);
  if (original < 0) return;
  ::fcntl(original, F_SETFD, FD_CLOEXEC);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ::close(original);
    return;
  }
  if (::dup2(fds[1], STDOUT_FILENO) < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(original);
    return;
  }
  ::close(fds[1]);
  setRealStdoutFd(original);
  // Lives for the process: the tasks below use it until exit.
  auto* cap = new Capture();
  cap->original = original;
  gCapture = cap;
  // The echo and the reader pump the capture for the life of the process:
  // standard output is captured until the exit, and lines written while the
  // process is being torn down must still go out, so nothing joins them;
  // they hold only the capture, which is never freed.
  std::thread([cap] {
    cap->echo.run([out = cap->original](const std::string& c) {
      size_t off = 0;
      while (off < c.size()) {
        ssize_t n = ::write(out, c.data() + off, c.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a broken console is ignored
        off += static_cast<size_t>(n);
      }
    });
    std::lock_guard lk(cap->mu);
    cap->echoDone = true;
    cap->cv.notify_all();
  }).detach();
  int readFd = fds[0];
  std::thread([cap, readFd] {
    readLogLines(readFd, logBuffer(), &cap->echo);
    ::close(readFd);
    cap->echo.close();
    std::lock_guard lk(cap->mu);
    cap->readerDone = true;
    cap->cv.notify_all();
  }).detach();
}

void flushLogCapture() {
  Capture* cap = gCapture;
  if (!cap) return;
  // Closing our end of the pipe lets the reader see the end of input once
  // every other writer (children that inherited it) is gone too.
  ::dup2(cap->original, STDOUT_FILENO);
  std::unique_lock lk(cap->mu);
  cap->cv.wait_for(lk, std::chrono::seconds(2), [&] { return cap->readerDone && cap->echoDone; });
}

}  // namespace ostrel
