#include <gtest/gtest.h>

#include <thread>

#include "base/context.hpp"
#include "base/signal_queue.hpp"

using namespace ostrel;
using namespace std::chrono_literals;

TEST(ContextTest, SleepReturnsEarlyWhenCancelled) {
  Context ctx = Context::background();
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  auto r = ctx.sleep(10s);
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isCancellation(r.error()));
  EXPECT_TRUE(ctx.done());
}

TEST(ContextTest, SleepCompletesWithoutCancellation) {
  Context ctx = Context::background();
  EXPECT_TRUE(ctx.sleep(5ms));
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
  SignalQueue q;
  Context ctx = Context::background();
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    q.trySend();
  });
  EXPECT_EQ(q.wait(ctx, 10s), SignalQueue::Wake::Signal);
  std::jthread c([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  EXPECT_EQ(q.wait(ctx, 10s), SignalQueue::Wake::Cancelled);
  EXPECT_LT(Clock::now() - start, 5s);
}
