// The Windows pipe under the log reader: an anonymous Win32 pipe read with
// ReadFile, where a broken pipe is the end of input, as the capture reads
// the pipe it puts over standard output.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "log_feed.hpp"

namespace ostrel::testing {

void feed(const std::string& text, LogRing& ring, Recorder* echo) {
  HANDLE rd = nullptr, wr = nullptr;
  ASSERT_TRUE(::CreatePipe(&rd, &wr, nullptr, 0)) << ::GetLastError();
  std::jthread writer([&] {
    size_t off = 0;
    while (off < text.size()) {
      DWORD n = 0;
      if (!::WriteFile(wr, text.data() + off, static_cast<DWORD>(text.size() - off), &n, nullptr) || n == 0) break;
      off += n;
    }
    ::CloseHandle(wr);
  });
  readLogChunks(
      [rd](char* buf, size_t len) -> long {
        DWORD n = 0;
        if (!::ReadFile(rd, buf, static_cast<DWORD>(len), &n, nullptr))
          return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
        return static_cast<long>(n);
      },
      ring, echo);
  writer.join();
  ::CloseHandle(rd);
}

}  // namespace ostrel::testing
