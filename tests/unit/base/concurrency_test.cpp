// The waits and threads every component shares: periodic loops with a first
// delay, delayed jobs, jobs side by side, blocking calls with a deadline and
// event-loop threads, all driven on the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/deadline_call.hpp"
#include "base/event_loop.hpp"
#include "base/service.hpp"
#include "support/gate.hpp"
#include "support/process.hpp"
#include "support/background.hpp"

using namespace ostrel;
using ostrel::testing::inBackground;
using ostrel::testing::finishes;
using ostrel::testing::kBackgroundLimit;
using namespace std::chrono_literals;

namespace {

// What ran, in order, from any thread.
struct Record {
  mutable std::mutex mu;
  std::vector<std::string> names;
  void add(const std::string& n) {
    std::lock_guard lk(mu);
    names.push_back(n);
  }
  std::vector<std::string> all() const {
    std::lock_guard lk(mu);
    return names;
  }
  size_t size() const { return all().size(); }
};

}  // namespace

TEST(PeriodicFirstDelay, TheFirstTickWaitsItsOwnDelayThenTheGridFollows) {
  struct Case {
    const char* what;
    std::optional<Duration> first;
    Duration wantFirstWait;
  };
  const Case cases[] = {
      {"no first delay: one period", std::nullopt, 10s},
      {"a shorter first delay", 3s, 3s},
      {"a first delay longer than the period", 2h, 2h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock;
    Context ctx = Context::background(clock);
    const SteadyTime start = clock.steadyNow();
    std::mutex mu;
    std::vector<Duration> ticks;
    auto count = [&] {
      std::lock_guard lk(mu);
      return ticks.size();
    };
    auto loop = inBackground([&] {
      runPeriodic(
          ctx, "first", 10s,
          [&] {
            std::lock_guard lk(mu);
            ticks.push_back(clock.steadyNow() - start);
          },
          c.first);
    });
    ASSERT_EQ(clock.awaitPendingWait(kBackgroundLimit), std::optional<Duration>(c.wantFirstWait));
    // Not a moment early.
    clock.advance(c.wantFirstWait - 1ms);
    ASSERT_EQ(clock.awaitPendingWait(kBackgroundLimit), std::optional<Duration>(1ms));
    EXPECT_EQ(count(), 0u);
    clock.advance(1ms);
    // After the first tick, the period.
    ASSERT_EQ(clock.awaitPendingWait(kBackgroundLimit), std::optional<Duration>(10s));
    clock.advance(10s);
    ASSERT_TRUE(clock.awaitPendingWait(kBackgroundLimit));
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(ticks, (std::vector<Duration>{c.wantFirstWait, c.wantFirstWait + 10s}));
    }
    ctx.cancel();
    ASSERT_TRUE(finishes(loop));
  }
}

TEST(PeriodicFirstDelay, AZeroFirstDelayTicksAtOnce) {
  ManualClock clock;
  Context ctx = Context::background(clock);
  std::atomic<int> ticks{0};
  auto loop = inBackground([&] { runPeriodic(ctx, "now", 1min, [&] { ++ticks; }, Duration::zero()); });
  // The tick comes without any time passing; the next one a period later.
  ASSERT_EQ(clock.awaitPendingWait(kBackgroundLimit), std::optional<Duration>(1min));
  EXPECT_EQ(ticks.load(), 1);
  ctx.cancel();
  ASSERT_TRUE(finishes(loop));
  EXPECT_EQ(ticks.load(), 1);
}

TEST(SerialWorkerDelayed, DelayedJobsRunAtTheirTimeInOrderOfDueAndNotBefore) {
  ManualClock clock;
  SerialWorker worker(0, clock);
  Record ran;
  ASSERT_TRUE(worker.postAfter(5s, [&] { ran.add("five"); }));
  ASSERT_TRUE(worker.postAfter(2s, [&] { ran.add("two"); }, "k"));
  // The same key still waiting folds; another key does not.
  EXPECT_FALSE(worker.postAfter(1s, [&] { ran.add("folded"); }, "k"));
  ASSERT_TRUE(worker.post([&] { ran.add("now"); }));
  // A job posted at once does not wait behind later ones.
  ASSERT_TRUE(ostrel::testing::eventually([&] { return ran.size() == 1; }));
  EXPECT_EQ(clock.awaitPendingWait(kBackgroundLimit), std::optional<Duration>(2s));
  clock.advance(1s);
  EXPECT_EQ(clock.awaitPendingWait(kBackgroundLimit), std::optional<Duration>(1s));
  EXPECT_EQ(ran.all(), (std::vector<std::string>{"now"}));
  clock.advance(1s);
  EXPECT_EQ(clock.awaitPendingWait(kBackgroundLimit), std::optional<Duration>(3s));
  EXPECT_EQ(ran.all(), (std::vector<std::string>{"now", "two"}));
  // With the key's job gone the key is free again; the same due time keeps
  // the order of arrival.
  ASSERT_TRUE(worker.postAfter(3s, [&] { ran.add("also five"); }, "k"));
  clock.advance(3s);
  worker.drain();
  EXPECT_EQ(ran.all(), (std::vector<std::string>{"now", "two", "five", "also five"}));
}

TEST(SerialWorkerDelayed, StopDropsAWaitingJobWithoutItsTimeComing) {
  ManualClock clock;
  Record ran;
  {
    SerialWorker worker(0, clock);
    ASSERT_TRUE(worker.postAfter(1h, [&] { ran.add("late"); }));
    ASSERT_TRUE(clock.awaitSleepers(1, kBackgroundLimit));
    // stop() ends the wait at once: no time passes on the clock.
    worker.stop();
    EXPECT_EQ(clock.sleepers(), 0u);
    EXPECT_FALSE(worker.postAfter(1s, [&] { ran.add("after stop"); }));
    clock.advance(2h);
  }
  EXPECT_TRUE(ran.all().empty());
}

TEST(TaskGroupTest, JobsRunSideBySideAndJoinWaitsForAll) {
  ostrel::testing::Gate gate;
  std::atomic<int> started{0}, finished{0};
  TaskGroup group;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.spawn([&, i] {
      ++started;
      // All three are under way at once, or none gets past here.
      if (!gate.wait()) return;
      if (i == 1) throw std::runtime_error("one job fails");
      ++finished;
    }));
  }
  ASSERT_TRUE(ostrel::testing::eventually([&] { return started.load() == 3; }));
  gate.open();
  group.join();
  EXPECT_EQ(finished.load(), 2);
  // The group takes jobs again after a join; finished threads are collected
  // along the way.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(group.spawn([&] { ++finished; }));
  group.join();
  EXPECT_EQ(finished.load(), 7);
}

TEST(DeadlineCall, ReturnsTheAnswerOrTheCallsFailure) {
  ManualClock clock;
  Context ctx = Context::background(clock);
  auto answer = callWithDeadline<int>(ctx, 5s, [] { return 42; });
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, 42);
  auto thrown = callWithDeadline<std::string>(ctx, 5s, []() -> std::string { throw std::runtime_error("no route"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(), "no route");
  EXPECT_FALSE(isCancellation(thrown.error()));
  // An ended context starts nothing.
  ctx.cancel();
  std::atomic<bool> called{false};
  auto ended = callWithDeadline<int>(ctx, 5s, [&called] {
    called = true;
    return 1;
  });
  ASSERT_FALSE(ended);
  EXPECT_NE(ended.error().find<Cancelled>(), nullptr);
  EXPECT_FALSE(called.load());
}

TEST(DeadlineCall, GivesUpAtTheDeadlineAndALateAnswerIsHarmless) {
  ManualClock clock;
  Context ctx = Context::background(clock);
  auto gate = std::make_shared<ostrel::testing::Gate>();
  auto returned = std::make_shared<std::atomic<bool>>(false);
  auto waiting = inBackground([&] {
    return callWithDeadline<std::vector<int>>(ctx, 3s, [gate, returned] {
      gate->wait();
      *returned = true;
      return std::vector<int>(1000, 7);
    });
  });
  ASSERT_EQ(clock.awaitPendingWait(kBackgroundLimit), std::optional<Duration>(3s));
  clock.advance(2s);
  ASSERT_EQ(clock.awaitPendingWait(kBackgroundLimit), std::optional<Duration>(1s));
  clock.advance(1s);
  ASSERT_TRUE(finishes(waiting));
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find<DeadlineExceeded>(), nullptr);
  EXPECT_FALSE(returned->load());
  // The call comes back after its caller has gone: it stores its answer in
  // state of its own (a sanitizer build would catch anything else).
  gate->open();
  EXPECT_TRUE(ostrel::testing::eventually([&] { return returned->load(); }));
}

TEST(DeadlineCall, TheCallersContextEndsTheWaitEarly) {
  ManualClock clock;
  Context ctx = Context::background(clock);
  auto gate = std::make_shared<ostrel::testing::Gate>();
  auto waiting = inBackground([&] {
    return callWithDeadline<int>(ctx, 1h, [gate] {
      gate->wait();
      return 1;
    });
  });
  ASSERT_TRUE(clock.awaitSleepers(1, kBackgroundLimit));
  ctx.cancel();
  ASSERT_TRUE(finishes(waiting));
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find<Cancelled>(), nullptr);
  gate->open();
}

TEST(EventLoopThreadTest, PausesRunOnTheClockAndStopEndsThemAtOnce) {
  ManualClock clock;
  Record seen;
  EventLoopThread loop(clock);
  ASSERT_TRUE(loop.start([&](EventLoopThread::Loop& l) {
    seen.add(l.pause(5s) ? "paused" : "stopped");
    seen.add(l.pause(1h) ? "paused" : "stopped");
    seen.add(l.stopping() ? "stopping" : "running");
  }));
  ASSERT_EQ(clock.awaitPendingWait(kBackgroundLimit), std::optional<Duration>(5s));
  clock.advance(5s);
  ASSERT_EQ(clock.awaitPendingWait(kBackgroundLimit), std::optional<Duration>(1h));
  // No time passes: the stop alone ends the hour's pause.
  loop.stop();
  EXPECT_EQ(seen.all(), (std::vector<std::string>{"paused", "stopped", "stopping"}));
  loop.stop();  // a second stop is harmless
}

TEST(EventLoopThreadTest, AStoppedLoopDoesNotStartAgain) {
  EventLoopThread loop;
  loop.stop();
  std::atomic<bool> ran{false};
  EXPECT_FALSE(loop.start([&](EventLoopThread::Loop&) { ran = true; }));
  EXPECT_FALSE(ran.load());
}
