#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/service.hpp"
#include "base/signal_queue.hpp"
#include "support/background.hpp"

using namespace ostrel;
using ostrel::testing::inBackground;
using ostrel::testing::finishes;
using ostrel::testing::kBackgroundLimit;
using namespace std::chrono_literals;

namespace {

// True while f has not finished; asked only where finishing would be the
// fault, so a slow machine can make the test pass late, never fail.
template <class T>
bool stillRunning(std::future<T>& f) {
  return f.wait_for(50ms) == std::future_status::timeout;
}

}  // namespace

TEST(ManualClockTest, SleepersWakeWhenTheirTimeComesAndNotBefore) {
  ManualClock clock(TimePoint(std::chrono::seconds(1000)));
  Context ctx = Context::background(clock);
  auto sleeper = inBackground([&] { return ctx.sleep(10min); });
  ASSERT_TRUE(clock.awaitSleepers(1, kBackgroundLimit));
  EXPECT_EQ(clock.awaitPendingWait(kBackgroundLimit), std::optional<Duration>(10min));
  clock.advance(9min + 59s);
  EXPECT_TRUE(stillRunning(sleeper));
  clock.advance(1s);
  ASSERT_TRUE(finishes(sleeper));
  EXPECT_TRUE(sleeper.get());
  EXPECT_EQ(clock.now(), TimePoint(std::chrono::seconds(1600)));
  EXPECT_EQ(clock.sleepers(), 0u);

  // Setting the wall time moves no deadline.
  auto second = inBackground([&] { return ctx.sleep(1s); });
  ASSERT_TRUE(clock.awaitSleepers(1, kBackgroundLimit));
  clock.setNow(clock.now() + 24h);
  EXPECT_TRUE(stillRunning(second));
  clock.advance(1s);
  ASSERT_TRUE(finishes(second));
}

TEST(ManualClockTest, CancellationDeadlinesAndQueuesRunOnTheContextsClock) {
  ManualClock clock;
  Context root = Context::background(clock);
  Context limited = root.withTimeout(30s);
  auto sleeper = inBackground([&] { return limited.sleep(6 * 24h); });
  ASSERT_TRUE(clock.awaitSleepers(1, kBackgroundLimit));
  clock.advance(29s);
  EXPECT_TRUE(stillRunning(sleeper));
  clock.advance(1s);
  ASSERT_TRUE(finishes(sleeper));
  auto r = sleeper.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find<DeadlineExceeded>(), nullptr);
  EXPECT_FALSE(root.done());

  SignalQueue q;
  auto waiting = inBackground([&] { return q.wait(root, 10s); });
  ASSERT_TRUE(clock.awaitSleepers(1, kBackgroundLimit));
  clock.advance(10s);
  ASSERT_TRUE(finishes(waiting));
  EXPECT_EQ(waiting.get(), SignalQueue::Wake::Timeout);

  auto cancelled = inBackground([&] { return q.wait(root, 24h); });
  ASSERT_TRUE(clock.awaitSleepers(1, kBackgroundLimit));
  root.cancel();
  ASSERT_TRUE(finishes(cancelled));
  EXPECT_EQ(cancelled.get(), SignalQueue::Wake::Cancelled);
}

TEST(PeriodicTest, FirstTickAfterOnePeriodAndNoBurstAfterASlowTick) {
  ManualClock clock;
  Context ctx = Context::background(clock);
  const SteadyTime start = clock.steadyNow();
  std::mutex mu;
  std::vector<Duration> ticks;  // when each tick ran, from the start
  std::atomic<bool> slowStarted{false}, release{false};
  auto loop = inBackground([&] {
    runPeriodic(ctx, "test", 10s, [&] {
      size_t n;
      {
        std::lock_guard lk(mu);
        ticks.push_back(clock.steadyNow() - start);
        n = ticks.size();
      }
      if (n == 2) {
        slowStarted = true;
        while (!release) std::this_thread::yield();
      }
    });
  });
  auto count = [&] {
    std::lock_guard lk(mu);
    return ticks.size();
  };
  // Moves the clock and waits until the loop sleeps toward a later tick.
  auto step = [&](Duration d) {
    clock.advance(d);
    return clock.awaitPendingWait(kBackgroundLimit).has_value();
  };
  ASSERT_TRUE(clock.awaitPendingWait(kBackgroundLimit));
  ASSERT_TRUE(step(9s));
  EXPECT_EQ(count(), 0u);
  ASSERT_TRUE(step(1s));
  EXPECT_EQ(count(), 1u);

  // The second tick takes 35 s: three grid times pass meanwhile, and they
  // make one tick at once, not three.
  clock.advance(10s);
  while (!slowStarted) std::this_thread::yield();
  clock.advance(35s);
  release = true;
  ASSERT_TRUE(clock.awaitPendingWait(kBackgroundLimit));
  EXPECT_EQ(count(), 3u);
  ASSERT_TRUE(step(5s));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(ticks, (std::vector<Duration>{10s, 20s, 55s, 60s}));
  }
  ctx.cancel();
  ASSERT_TRUE(finishes(loop));
}

TEST(PeriodicTest, AThrowingTickIsPrintedAndTheLoopGoesOn) {
  ManualClock clock;
  Context ctx = Context::background(clock);
  std::atomic<int> calls{0};
  auto loop = inBackground([&] {
    runPeriodic(ctx, "flaky", 1s, [&] {
      if (++calls == 1) throw std::runtime_error("boom");
    });
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.awaitPendingWait(kBackgroundLimit));
    clock.advance(1s);
  }
  ASSERT_TRUE(clock.awaitPendingWait(kBackgroundLimit));
  EXPECT_EQ(calls, 3);
  ctx.cancel();
  ASSERT_TRUE(finishes(loop));
}

TEST(ServiceGroupTest, StartsEveryServiceAndStopsThemAllOnCancel) {
  ManualClock clock;
  Context root = Context::background(clock);
  std::atomic<int> running{0}, ended{0};
  std::atomic<bool> otherRan{false};
  {
    ServiceGroup group(root);
    for (int i = 0; i < 3; ++i)
      group.add(makeService("svc" + std::to_string(i), [&](const Context& ctx) {
        ++running;
        ctx.wait();
        ++ended;
      }));
    group.add(makeService("thrower", [](const Context&) { throw std::runtime_error("broken"); }));
    group.start();
    // One added to a running group starts at once.
    group.add(makeService("late", [&](const Context&) { otherRan = true; }));
    auto allStarted = inBackground([&] {
      while (running < 3 || !otherRan) std::this_thread::yield();
    });
    ASSERT_TRUE(finishes(allStarted));
    EXPECT_FALSE(group.context().done());
    group.stop();
    EXPECT_EQ(ended, 3);
    EXPECT_TRUE(group.context().done());
    EXPECT_FALSE(root.done());  // the group's end is its own
    group.stop();               // twice is harmless
  }
  // Ending the parent ends a group too.
  ServiceGroup group(root);
  group.add(makeService("one", [&](const Context& ctx) { ctx.wait(); }));
  group.start();
  root.cancel();
  EXPECT_TRUE(group.context().done());
}

TEST(SerialWorkerTest, RunsInOrderFoldsQueuedDuplicatesAndSurvivesThrows) {
  SerialWorker w;
  std::mutex mu;
  std::vector<std::string> ran;
  std::atomic<bool> release{false};
  auto record = [&](std::string s) {
    return [&, s] {
      std::lock_guard lk(mu);
      ran.push_back(s);
    };
  };
  ASSERT_TRUE(w.post([&] {
    while (!release) std::this_thread::yield();
  }));
  EXPECT_TRUE(w.post(record("a")));
  EXPECT_TRUE(w.post(record("resume1"), "resume"));
  EXPECT_FALSE(w.post(record("resume2"), "resume"));  // one is already waiting
  EXPECT_TRUE(w.post([] { throw std::runtime_error("job failed"); }));
  EXPECT_TRUE(w.post(record("b")));
  EXPECT_FALSE(w.post(nullptr));
  release = true;
  w.drain();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "resume1", "b"}));
  }
  // Once the first has run, the same key queues again.
  EXPECT_TRUE(w.post(record("resume3"), "resume"));
  w.drain();
  w.stop();
  EXPECT_FALSE(w.post(record("late")));
  std::lock_guard lk(mu);
  EXPECT_EQ(ran.back(), "resume3");
}

TEST(SerialWorkerTest, StopDropsWaitingJobsAndFinishesTheRunningOne) {
  std::atomic<bool> started{false}, release{false}, finished{false}, dropped{false};
  auto w = std::make_unique<SerialWorker>();
  w->post([&] {
    started = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  w->post([&] { dropped = true; });
  while (!started) std::this_thread::yield();
  auto stopping = inBackground([&] { w->stop(); });
  EXPECT_TRUE(stillRunning(stopping));  // waits for the running job
  release = true;
  ASSERT_TRUE(finishes(stopping));
  EXPECT_TRUE(finished);
  EXPECT_FALSE(dropped);
}

// The worker's thread comes and goes with its work: every post to an idle
// worker must start it again, however often it has gone idle before.
TEST(SerialWorkerTest, WakesForWorkAfterGoingIdleAndRefusesBeyondItsCapacity) {
  SerialWorker w(2);
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(w.post([&] { ++ran; }));
    if (i % 2 == 0) w.drain();  // idle now and then, busy in between
  }
  w.drain();
  EXPECT_EQ(ran, 50);

  std::atomic<bool> started{false}, release{false};
  ASSERT_TRUE(w.post([&] {
    started = true;
    while (!release) std::this_thread::yield();
  }));
  while (!started) std::this_thread::yield();
  // The running job no longer waits: two more fit, the third does not.
  EXPECT_TRUE(w.post([&] { ++ran; }));
  EXPECT_TRUE(w.post([&] { ++ran; }));
  EXPECT_FALSE(w.post([&] { ++ran; }));
  release = true;
  w.drain();
  EXPECT_EQ(ran, 52);
}

TEST(PeriodicTest, APeriodBeyondTheClocksRangeNeverTicksAndStillStops) {
  ManualClock clock;
  Context ctx = Context::background(clock);
  std::atomic<int> calls{0};
  for (Duration period : {Duration::max(), Duration::max() - 1s}) {
    Context run = ctx.child();
    auto loop = inBackground([&] { runPeriodic(run, "far", period, [&] { ++calls; }); });
    ASSERT_TRUE(clock.awaitSleepers(1, kBackgroundLimit));
    clock.advance(24h * 1000);
    EXPECT_TRUE(stillRunning(loop));
    run.cancel();
    ASSERT_TRUE(finishes(loop));
  }
  EXPECT_EQ(calls, 0);
}
