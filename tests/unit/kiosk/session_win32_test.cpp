// The session monitor on Windows for real: its message-only window, the
// session changes that resume the kiosk and those that do not, and the
// window gone again when the monitor ends.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "kiosk/input.hpp"
#include "kiosk/loops_win32.hpp"
#include "support/gate.hpp"
#include "support/process.hpp"

namespace ostrel::kiosk {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::eventually;
using ostrel::testing::Gate;

constexpr UINT kSessionChange = 0x02B1;  // WM_WTSSESSION_CHANGE
constexpr WPARAM kLogon = 5, kLock = 7, kUnlock = 8;
constexpr const wchar_t* kClass = L"OstrelSessionMonitor";

HWND monitorWindow(HWND after = nullptr) { return FindWindowExW(HWND_MESSAGE, after, kClass, nullptr); }

// The monitor's window once it exists; null when it never appears.
HWND waitForWindow() {
  HWND hwnd = nullptr;
  eventually([&] { return (hwnd = monitorWindow()) != nullptr; });
  return hwnd;
}

struct Resume {
  std::atomic<int> calls{0};
  std::atomic<DWORD> thread{0};
  std::function<void()> fn() {
    return [this] {
      thread = GetCurrentThreadId();
      ++calls;
    };
  }
};

// Destroys the monitor on a thread of its own and tells whether that
// finished within the limit; a monitor that hangs fails the test instead.
bool monitorEndsWithin(std::unique_ptr<InputLoop> loop, std::chrono::milliseconds limit = 60s) {
  auto done = std::make_shared<Gate>();
  std::thread([loop = std::move(loop), done]() mutable {
    loop.reset();
    done->open();
  }).detach();
  return done->wait(limit);
}

TEST(KioskSessionWin32, AMessageOnlyWindowThatResumesOnUnlockAndLogonOnly) {
  Resume resume;
  auto monitor = startSessionMonitor(resume.fn());
  ASSERT_NE(monitor, nullptr);
  HWND hwnd = waitForWindow();
  ASSERT_NE(hwnd, nullptr);
  wchar_t title[64] = {0};
  GetWindowTextW(hwnd, title, 64);
  EXPECT_EQ(std::wstring(title), L"OstrelSessionMonitor");
  const DWORD windowThread = GetWindowThreadProcessId(hwnd, nullptr);
  EXPECT_NE(windowThread, GetCurrentThreadId());

  // SendMessageW returns after the window procedure ran, so what it started
  // is counted by then.
  EXPECT_EQ(SendMessageW(hwnd, kSessionChange, kLock, 0), 0);
  EXPECT_EQ(sessionResumesStarted(*monitor), 0);
  EXPECT_EQ(SendMessageW(hwnd, kSessionChange, kUnlock, 0), 0);
  EXPECT_EQ(sessionResumesStarted(*monitor), 1);
  ASSERT_TRUE(eventually([&] { return resume.calls == 1; }));
  EXPECT_EQ(SendMessageW(hwnd, kSessionChange, kLock, 0), 0);
  EXPECT_EQ(SendMessageW(hwnd, kSessionChange, 6 /* logoff */, 0), 0);
  EXPECT_EQ(SendMessageW(hwnd, kSessionChange, kLogon, 0), 0);
  EXPECT_EQ(sessionResumesStarted(*monitor), 2);
  ASSERT_TRUE(eventually([&] { return resume.calls == 2; }));
  // The resume runs off the window's thread, which never waits for it.
  EXPECT_NE(resume.thread.load(), windowThread);
  // Other messages are the default procedure's.
  EXPECT_EQ(SendMessageW(hwnd, WM_USER + 7, kUnlock, 0), 0);
  EXPECT_EQ(sessionResumesStarted(*monitor), 2);

  ASSERT_TRUE(monitorEndsWithin(std::move(monitor)));
  EXPECT_EQ(monitorWindow(), nullptr);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(resume.calls, 2);
}

TEST(KioskSessionWin32, NoCallbackNoMonitor) {
  EXPECT_EQ(startSessionMonitor({}), nullptr);
  EXPECT_EQ(monitorWindow(), nullptr);
}

TEST(KioskSessionWin32, AFreshMonitorAfterAnEndedOneWorks) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Resume resume;
    auto monitor = startSessionMonitor(resume.fn());
    HWND hwnd = waitForWindow();
    ASSERT_NE(hwnd, nullptr);
    SendMessageW(hwnd, kSessionChange, kUnlock, 0);
    ASSERT_TRUE(eventually([&] { return resume.calls == 1; }));
    ASSERT_TRUE(monitorEndsWithin(std::move(monitor)));
    EXPECT_EQ(monitorWindow(), nullptr);
  }
}

TEST(KioskSessionWin32, ASecondMonitorAtOnceIsSilentlyAbsent) {
  Resume first, second;
  auto a = startSessionMonitor(first.fn());
  HWND hwnd = waitForWindow();
  ASSERT_NE(hwnd, nullptr);
  // The class is taken: the second monitor has no window of its own, and
  // ending it leaves the first one's class and window alone.
  auto b = startSessionMonitor(second.fn());
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(monitorEndsWithin(std::move(b)));
  EXPECT_EQ(monitorWindow(), hwnd);
  EXPECT_EQ(monitorWindow(hwnd), nullptr);
  SendMessageW(hwnd, kSessionChange, kUnlock, 0);
  ASSERT_TRUE(eventually([&] { return first.calls == 1; }));
  EXPECT_EQ(second.calls, 0);
  ASSERT_TRUE(monitorEndsWithin(std::move(a)));
  EXPECT_EQ(monitorWindow(), nullptr);
}

TEST(KioskSessionWin32, EndsAtOnceWhenDestroyedRightAfterStarting) {
  // However early the quit comes, even before the thread has its message
  // queue, it is not lost, and no window stays behind.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(monitorEndsWithin(startSessionMonitor([] {}))) << "round " << i;
    EXPECT_EQ(monitorWindow(), nullptr) << "round " << i;
  }
}

}  // namespace
}  // namespace ostrel::kiosk
