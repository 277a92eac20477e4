#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/context.hpp"
#include "base/signal_queue.hpp"
#include "support/background.hpp"

using namespace ostrel;
using ostrel::testing::inBackground;
using ostrel::testing::finishes;
using ostrel::testing::isReady;
using namespace std::chrono_literals;

namespace {

// Ends the context when the test leaves, so that a failed check never leaves
// a wait behind that nothing would end.
struct CancelOnExit {
  Context ctx;
  ~CancelOnExit() { ctx.cancel(); }
};

}  // namespace

TEST(ContextTest, SleepReturnsEarlyWhenCancelled) {
  // On a clock that never moves, only the cancellation can end the sleep.
  ManualClock clock;
  Context ctx = Context::background(clock);
  std::jthread t([&] {
    clock.awaitSleepers(1);
    ctx.cancel();
  });
  auto r = ctx.sleep(10s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isCancellation(r.error()));
  EXPECT_TRUE(ctx.done());
}

TEST(ContextTest, SleepReturnsEarlyWhenCancelledOnTheSystemClock) {
  Context ctx = Context::background();
  // Before or during the sleep, the cancellation ends it either way.
  std::jthread t([&] { ctx.cancel(); });
  auto start = SteadyClock::now();
  auto r = ctx.sleep(10s);
  EXPECT_LT(SteadyClock::now() - start, 5s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isCancellation(r.error()));
  EXPECT_TRUE(ctx.done());
}

TEST(ContextTest, SleepCompletesWithoutCancellation) {
  Context ctx = Context::background();
  EXPECT_TRUE(ctx.sleep(5ms));
  EXPECT_FALSE(ctx.done());
}

TEST(ContextTest, SleepOnAManualClockEndsOnlyWhenItsTimeHasPassed) {
  ManualClock clock;
  Context ctx = Context::background(clock);
  auto slept = inBackground([&] { return ctx.sleep(1h); });
  CancelOnExit guard{ctx};
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(1h - 1ms);
  // Still asleep, waiting for exactly the rest of its hour.
  EXPECT_EQ(clock.awaitPendingWait(), std::optional<Duration>(1ms));
  EXPECT_FALSE(isReady(slept));
  clock.advance(1ms);
  ASSERT_TRUE(finishes(slept));
  EXPECT_TRUE(slept.get());
  EXPECT_FALSE(ctx.done());
}

TEST(ContextTest, ChildrenEndWithParentButNotTheOtherWay) {
  Context parent = Context::background();
  Context a = parent.child();
  Context b = a.child();
  Context sibling = parent.child();
  a.cancel();
  EXPECT_TRUE(a.done());
  EXPECT_TRUE(b.done());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());
  parent.cancel();
  EXPECT_TRUE(sibling.done());
  // A child made from an ended parent is ended at once.
  EXPECT_TRUE(parent.child().done());
}

TEST(ContextTest, DeadlineEndsWaitWithDeadlineError) {
  Context ctx = Context::background().withTimeout(30ms);
  auto r = ctx.sleep(10s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find<DeadlineExceeded>(), nullptr);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  // The earlier deadline of a parent wins over a later one of the child.
  Context parent = Context::background().withTimeout(20ms);
  Context child = parent.withTimeout(1h);
  EXPECT_FALSE(child.sleep(10s));
}

TEST(ContextTest, DeadlineOnAManualClockPassesOnlyWhenAdvanced) {
  // Whichever deadline comes first ends the sleep: the context's own, or a
  // parent's earlier one.
  struct Case {
    const char* what;
    Duration parentTimeout, ownTimeout, endsAt;
  } cases[] = {
      {"own deadline", 10h, 30ms, 30ms},
      {"parent's earlier deadline", 20ms, 1h, 20ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock;
    Context ctx = Context::background(clock).withTimeout(c.parentTimeout).withTimeout(c.ownTimeout);
    auto slept = inBackground([&] { return ctx.sleep(10s); });
    CancelOnExit guard{ctx};
    ASSERT_TRUE(clock.awaitSleepers(1));
    EXPECT_EQ(clock.awaitPendingWait(), std::optional<Duration>(c.endsAt));
    clock.advance(c.endsAt - 1ms);
    EXPECT_EQ(clock.awaitPendingWait(), std::optional<Duration>(1ms));
    EXPECT_FALSE(isReady(slept));
    EXPECT_FALSE(ctx.done());
    clock.advance(1ms);
    ASSERT_TRUE(finishes(slept));
    auto r = slept.get();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find<DeadlineExceeded>(), nullptr);
    EXPECT_EQ(r.error().message(), "context deadline exceeded");
    EXPECT_TRUE(ctx.done());
  }
}

TEST(ContextTest, PassedDeadlineIsSeenWithoutAnyWait) {
  ManualClock clock;
  Context ctx = Context::background(clock).withTimeout(5s);
  clock.advance(5s - 1ns);
  EXPECT_FALSE(ctx.done());
  clock.advance(1ns);
  EXPECT_TRUE(ctx.done());
  ASSERT_TRUE(ctx.err());
  EXPECT_NE(ctx.err()->find<DeadlineExceeded>(), nullptr);
  // A sleep on an ended context returns at once with its error.
  auto r = ctx.sleep(1h);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find<DeadlineExceeded>(), nullptr);
}

TEST(ContextTest, FirstReasonWinsAndCallbacksRunOnce) {
  Context ctx = Context::background();
  int calls = 0;
  auto reg = ctx.onDone([&] { ++calls; });
  ctx.cancel(Error("shutdown"));
  ctx.cancel(Error("second"));
  EXPECT_EQ(ctx.err()->message(), "shutdown");
  EXPECT_EQ(calls, 1);
  int late = 0;
  auto reg2 = ctx.onDone([&] { ++late; });  // already ended: runs at once
  EXPECT_EQ(late, 1);
}

TEST(SignalQueueTest, CapacityOneAndNeverBlocks) {
  SignalQueue q;
  EXPECT_TRUE(q.trySend());
  EXPECT_FALSE(q.trySend());  // dropped: one pending signal already wakes the receiver
  Context ctx = Context::background();
  EXPECT_EQ(q.wait(ctx, 1s), SignalQueue::Wake::Signal);
  EXPECT_EQ(q.wait(ctx, 10ms), SignalQueue::Wake::Timeout);
}

TEST(SignalQueueTest, WakesOnSignalFromOtherThreadAndOnCancel) {
  // On a clock that never moves, only the signal or the cancellation can end
  // a wait.
  ManualClock clock;
  SignalQueue q;
  Context ctx = Context::background(clock);
  {
    std::jthread t([&] {
      clock.awaitSleepers(1);
      q.trySend();
    });
    EXPECT_EQ(q.wait(ctx, 10s), SignalQueue::Wake::Signal);
  }
  std::jthread c([&] {
    clock.awaitSleepers(1);
    ctx.cancel();
  });
  EXPECT_EQ(q.wait(ctx, 10s), SignalQueue::Wake::Cancelled);
}

TEST(SignalQueueTest, WaitEndsAtItsTimeOrTheContextsDeadline) {
  struct Case {
    const char* what;
    Duration wait;
    std::optional<Duration> ctxTimeout;
    Duration endsAt;
    SignalQueue::Wake want;
  } cases[] = {
      {"its own time", 1h, std::nullopt, 1h, SignalQueue::Wake::Timeout},
      {"the context's earlier deadline", 1h, 10min, 10min, SignalQueue::Wake::Cancelled},
      {"its own time before the deadline", 1min, 10min, 1min, SignalQueue::Wake::Timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock;
    SignalQueue q;
    Context ctx = c.ctxTimeout ? Context::background(clock).withTimeout(*c.ctxTimeout) : Context::background(clock);
    auto woke = inBackground([&] { return q.wait(ctx, c.wait); });
    CancelOnExit guard{ctx};
    ASSERT_TRUE(clock.awaitSleepers(1));
    clock.advance(c.endsAt - 1ms);
    EXPECT_EQ(clock.awaitPendingWait(), std::optional<Duration>(1ms));
    EXPECT_FALSE(isReady(woke));
    clock.advance(1ms);
    ASSERT_TRUE(finishes(woke));
    EXPECT_EQ(woke.get(), c.want);
  }
}
