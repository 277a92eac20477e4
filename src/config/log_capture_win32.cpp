// Windows side of log capture: an anonymous pipe becomes the process's
// standard output, both for the Win32 handle and for the C runtime.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "config/log_capture.hpp"

namespace ostrel {

namespace {

struct Capture {
  std::mutex mu;
  std::condition_variable cv;
  bool readerDone = false;
  LogEchoQueue echo;
  HANDLE original = nullptr;
  int originalFd = -1;
};

Capture* gCapture = nullptr;

}  // namespace

void initLogCapture() {
  if (gCapture) return;
  HANDLE original = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, nullptr, 0)) return;
  int wfd = _open_osfhandle(reinterpret_cast<intptr_t>(wr), _O_WRONLY | _O_BINARY);
  if (wfd < 0) {
    CloseHandle(rd);
    CloseHandle(wr);
    return;
  }
  auto* cap = new Capture();  // lives for the process
  cap->original = original;
  cap->originalFd = _dup(1);
  std::fflush(stdout);
  _dup2(wfd, 1);
  SetStdHandle(STD_OUTPUT_HANDLE, wr);
  gCapture = cap;
  std::thread([cap] {
    cap->echo.run([cap](const std::string& c) {
      DWORD n = 0;
      if (cap->original) WriteFile(cap->original, c.data(), static_cast<DWORD>(c.size()), &n, nullptr);
    });
  }).detach();
  std::thread([cap, rd] {
    readLogChunks(
        [rd](char* buf, size_t len) -> long {
          DWORD n = 0;
          if (!ReadFile(rd, buf, static_cast<DWORD>(len), &n, nullptr)) return -1;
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
  if (cap->originalFd >= 0) _dup2(cap->originalFd, 1);
  SetStdHandle(STD_OUTPUT_HANDLE, cap->original);
  std::unique_lock lk(cap->mu);
  cap->cv.wait_for(lk, std::chrono::seconds(2), [&] { return cap->readerDone; });
}

}  // namespace ostrel
