// Windows side of log capture: an anonymous pipe becomes the process's
// standard output, both for the Win32 handle and for the C runtime.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "base/real_stdout.hpp"
#include "config/log_capture.hpp"

namespace ostrel {

namespace {

struct Capture {
  std::mutex mu;
  std::condition_variable cv;
  bool readerDone = false;
  bool echoDone = false;
  LogEchoQueue echo;
  // What GetStdHandle answered before the capture; put back at the end when
  // there was no console (otherwise it may be closed by then, and real is).
  HANDLE startHandle = nullptr;
  // Our own copy of the initial standard output (null when there was none),
  // owned by realFd and open for the life of the process.
  HANDLE real = nullptr;
  int realFd = -1;
  int pipeFd = -1;  // owns the pipe's write end
};

Capture* gCapture = nullptr;

// Null, INVALID_HANDLE_VALUE and the C runtime's "no console" marker are all
// zero or negative; real handles are positive.
bool usable(HANDLE h) { return reinterpret_cast<intptr_t>(h) > 0; }

}  // namespace

void readLogLines(int fd, LogRing& ring, EchoSink* echo, size_t bufferSize) {
  readLogChunks(
      [fd](char* buf, size_t len) -> long {
        int n = _read(fd, buf, static_cast<unsigned>(std::min<size_t>(len, 1u << 30)));
        // A descriptor that is gone will never give more: that is the end.
        if (n < 0 && errno == EBADF) return 0;
        return n;
      },
      ring, echo, bufferSize);
}

void initLogCapture() {
  if (gCapture) return;
  HANDLE startHandle = GetStdHandle(STD_OUTPUT_HANDLE);
  // Replacing C runtime descriptor 1 closes the handle behind it, which is
  // usually this very handle, so the console is kept through a duplicate of
  // our own. It is not inheritable: a child that should write to the console
  // gets an inheritable copy made for that one start.
  HANDLE real = nullptr;
  int realFd = -1;
  if (usable(startHandle) && DuplicateHandle(GetCurrentProcess(), startHandle, GetCurrentProcess(), &real, 0,
                                             FALSE, DUPLICATE_SAME_ACCESS)) {
    realFd = _open_osfhandle(reinterpret_cast<intptr_t>(real), _O_WRONLY | _O_TEXT);
    if (realFd < 0) {
      CloseHandle(real);
      real = nullptr;
    }
  }
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, nullptr, 0)) {
    if (realFd >= 0) _close(realFd);
    return;
  }
  int wfd = _open_osfhandle(reinterpret_cast<intptr_t>(wr), _O_WRONLY | _O_BINARY);
  if (wfd < 0) {
    CloseHandle(rd);
    CloseHandle(wr);
    if (realFd >= 0) _close(realFd);
    return;
  }
  auto* cap = new Capture();  // lives for the process
  cap->startHandle = startHandle;
  cap->real = real;
  cap->realFd = realFd;
  cap->pipeFd = wfd;
  // The browser is started with this as its standard output; with no console
  // at all it gets none rather than the capture pipe.
  setRealStdoutFd(realFd);
  std::fflush(stdout);
  _dup2(wfd, 1);
  SetStdHandle(STD_OUTPUT_HANDLE, wr);
  gCapture = cap;
  // The echo and the reader pump the capture for the life of the process:
  // standard output is captured until the exit, and lines written while the
  // process is being torn down must still go out, so nothing joins them;
  // they hold only the capture, which is never freed.
  std::thread([cap] {
    cap->echo.run([cap](const std::string& c) {
      if (!cap->real) return;
      size_t off = 0;
      while (off < c.size()) {
        DWORD n = 0;
        if (!WriteFile(cap->real, c.data() + off, static_cast<DWORD>(c.size() - off), &n, nullptr) || n == 0) {
          return;  // a broken console is ignored
        }
        off += n;
      }
    });
    std::lock_guard lk(cap->mu);
    cap->echoDone = true;
    cap->cv.notify_all();
  }).detach();
  std::thread([cap, rd] {
    readLogChunks(
        [rd](char* buf, size_t len) -> long {
          DWORD n = 0;
          if (!ReadFile(rd, buf, static_cast<DWORD>(len), &n, nullptr)) {
            // Every writer gone (or the handle with them): the end of input.
            DWORD why = GetLastError();
            return why == ERROR_BROKEN_PIPE || why == ERROR_INVALID_HANDLE ? 0 : -1;
          }
          return static_cast<long>(n);
        },
        logBuffer(), &cap->echo);
    CloseHandle(rd);
    cap->echo.close();
    std::lock_guard lk(cap->mu);
    cap->readerDone = true;
    cap->cv.notify_all();
  }).detach();
}

void flushLogCapture() {
  Capture* cap = gCapture;
  if (!cap) return;
  std::fflush(stdout);
  if (cap->realFd >= 0) {
    _dup2(cap->realFd, 1);
    SetStdHandle(STD_OUTPUT_HANDLE, cap->real);
  } else {
    // No console to go back to: late prints are discarded instead of keeping
    // the pipe open (or writing to a closed descriptor).
    int nul = _open("NUL", _O_WRONLY | _O_BINARY);
    if (nul >= 0) {
      _dup2(nul, 1);
      _close(nul);
    }
    SetStdHandle(STD_OUTPUT_HANDLE, cap->startHandle);
  }
  // With descriptor 1 moved off the pipe, closing our own write end lets the
  // reader see the end of input once no child holds a copy either.
  if (cap->pipeFd >= 0) {
    _close(cap->pipeFd);
    cap->pipeFd = -1;
  }
  std::unique_lock lk(cap->mu);
  cap->cv.wait_for(lk, std::chrono::seconds(2), [&] { return cap->readerDone && cap->echoDone; });
}

}  // namespace ostrel
