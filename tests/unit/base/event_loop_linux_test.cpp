// The Linux event loop: a poll on the loop's own descriptors that the stop
// descriptor ends.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "base/event_loop.hpp"
#include "support/process.hpp"

using namespace ostrel;
using Wake = EventLoopThread::Loop::Wake;

TEST(EventLoopThreadLinux, WakesForItsDescriptorAndEndsOnStop) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::mutex mu;
  std::vector<Wake> wakes;
  auto seen = [&] {
    std::lock_guard lk(mu);
    return wakes;
  };
  {
    EventLoopThread loop;
    ASSERT_TRUE(loop.start([&](EventLoopThread::Loop& l) {
      // A short timeout with nothing to read first, then a wait without limit.
      for (int timeout : {1, -1, -1}) {
        auto w = l.waitFd(fds[0], POLLIN, timeout);
        if (!w) return;
        {
          std::lock_guard lk(mu);
          wakes.push_back(*w);
        }
        if (*w == Wake::Stopped) return;
        if (*w == Wake::Ready) {
          char c;
          (void)!::read(fds[0], &c, 1);
        }
      }
    }));
    ASSERT_TRUE(ostrel::testing::eventually([&] { return seen().size() == 1; }));
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    ASSERT_TRUE(ostrel::testing::eventually([&] { return seen().size() == 2; }));
    // The loop now waits for a byte that never comes: only the stop ends it.
    loop.stop();
  }
  EXPECT_EQ(seen(), (std::vector<Wake>{Wake::Timeout, Wake::Ready, Wake::Stopped}));
  ::close(fds[0]);
  ::close(fds[1]);
}
