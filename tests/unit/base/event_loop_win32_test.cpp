// The Windows event loop: a message loop on the thread's own queue, which
// the stop ends with WM_QUIT.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>

#include "base/event_loop.hpp"
#include "support/process.hpp"

using namespace ostrel;

TEST(EventLoopThreadWindows, MessagesReachTheLoopAndStopEndsIt) {
  constexpr UINT kPing = WM_USER + 7;
  std::atomic<int> pings{0};
  std::atomic<bool> ended{false};
  EventLoopThread loop;
  ASSERT_TRUE(loop.start([&](EventLoopThread::Loop&) {
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
      if (msg.message == kPing) ++pings;
    ended = true;
  }));
  ASSERT_TRUE(ostrel::testing::eventually([&] { return loop.threadId() != 0; }));
  ASSERT_TRUE(PostThreadMessageW(loop.threadId(), kPing, 0, 0));
  ASSERT_TRUE(ostrel::testing::eventually([&] { return pings.load() == 1; }));
  EXPECT_FALSE(ended.load());
  loop.stop();
  EXPECT_TRUE(ended.load());
}
