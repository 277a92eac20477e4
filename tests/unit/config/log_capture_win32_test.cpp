// Log capture on Windows for real: the process's standard output, both the C
// runtime's descriptor 1 and the Win32 handle, goes into the log ring while
// the capture is on, and back to where it was once it is flushed.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/log.hpp"
#include "base/text.hpp"
#include "config/log_capture.hpp"
#include "support/process.hpp"

namespace ostrel {
namespace {

bool logged(const std::string& text) { return logBuffer().snapshot().find(text) != std::string::npos; }

// The capture is once per process and cannot be started again after its
// flush, so this is its only test.
TEST(LogCaptureWin32, CapturesEveryWayOfWritingUntilFlushed) {
  const std::string tag = std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64());
  const std::string viaPrintLine = "print-line " + tag;
  const std::string viaStdio = "stdio " + tag;
  const std::string viaHandle = "win32-handle " + tag;
  const std::string afterFlush = "after-flush " + tag;

  initLogCapture();
  printLine(viaPrintLine);
  std::printf("%s\n", viaStdio.c_str());
  std::fflush(stdout);
  const std::string line = viaHandle + "\r\n";
  DWORD wrote = 0;
  EXPECT_TRUE(::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &wrote,
                          nullptr));
  EXPECT_TRUE(testing::eventually([&] { return logged(viaPrintLine) && logged(viaStdio) && logged(viaHandle); }))
      << logBuffer().snapshot();
  // Each write is a line of its own, its line end stripped.
  const auto lines = split(logBuffer().snapshot(), "\n");
  for (const std::string& l : {viaPrintLine, viaStdio, viaHandle})
    EXPECT_EQ(std::count(lines.begin(), lines.end(), l), 1) << l << " in:\n" << logBuffer().snapshot();

  // Flushed: the reader has stored everything, and output goes back to the
  // console instead of the ring.
  flushLogCapture();
  printLine(afterFlush);
  EXPECT_FALSE(logged(afterFlush));
  EXPECT_TRUE(logged(viaPrintLine));
}

}  // namespace
}  // namespace ostrel
