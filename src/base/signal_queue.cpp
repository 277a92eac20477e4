#include "base/signal_queue.hpp"

#include <atomic>
#include <memory>

namespace ostrel {

bool SignalQueue::trySend() {
  {
    std::lock_guard lk(mu_);
    if (pending_) return false;
    pending_ = true;
  }
  cv_.notify_all();
  return true;
}

bool SignalQueue::tryTake() {
  std::lock_guard lk(mu_);
  bool had = pending_;
  pending_ = false;
  return had;
}

SignalQueue::Wake SignalQueue::wait(const Context& ctx, Duration d) {
  const Clock& clock = ctx.clock();
  auto until = clock.after(d);
  if (auto dl = ctx.deadline(); dl && *dl < until) until = *dl;
  // The context's end wakes this wait. The flag is read under our lock; the
  // context itself is only asked outside it, since asking may run callbacks.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto reg = ctx.onDone([this, ended] {
    {
      std::lock_guard lk(mu_);
      ended->store(true);
    }
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  if (clock.waitUntil(lk, cv_, until, [&] { return pending_ || ended->load(); })) {
    if (pending_) {
      pending_ = false;
      return Wake::Signal;
    }
    return Wake::Cancelled;
  }
  lk.unlock();
  bool cancelled = ctx.done();
  lk.lock();
  return cancelled ? Wake::Cancelled : Wake::Timeout;
}

}  // namespace ostrel
