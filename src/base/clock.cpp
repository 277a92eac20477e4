#include "base/clock.hpp"

#include <algorithm>

namespace ostrel {

SteadyTime Clock::after(Duration d) const {
  SteadyTime t = steadyNow();
  if (d <= Duration::zero()) return t;
  if (d >= SteadyTime::max() - t) return SteadyTime::max();
  return t + d;
}

TimePoint SystemClock::now() const { return std::chrono::system_clock::now(); }
SteadyTime SystemClock::steadyNow() const { return SteadyClock::now(); }

bool SystemClock::waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, SteadyTime deadline,
                            const std::function<bool()>& pred) const {
  // wait_until with a time near the clock's end overflows inside the
  // library; a far deadline waits in long slices instead.
  constexpr auto kSlice = std::chrono::hours(24);
  while (!pred()) {
    auto t = SteadyClock::now();
    if (t >= deadline) return pred();
    auto limit = deadline - t > kSlice ? t + kSlice : deadline;
    cv.wait_until(lk, limit);
  }
  return true;
}

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

// A blocked wait as the manual clock knows it. The clock wakes it by taking
// its mutex (so the wake cannot fall between the waiter's check and its
// sleep) and notifying its condition; `gone`, under `guard`, tells the clock
// that the waiter has left and its mutex may no longer exist.
struct ManualClock::Waiter {
  std::mutex guard;
  bool gone = false;
  std::mutex* mu = nullptr;
  std::condition_variable* cv = nullptr;
  SteadyTime deadline;
};

ManualClock::ManualClock(TimePoint start) : wall_(start), steady_(SteadyTime(std::chrono::hours(24))) {}
ManualClock::~ManualClock() = default;

TimePoint ManualClock::now() const {
  std::lock_guard lk(mu_);
  return wall_;
}

SteadyTime ManualClock::steadyNow() const {
  std::lock_guard lk(mu_);
  return steady_;
}

bool ManualClock::waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, SteadyTime deadline,
                            const std::function<bool()>& pred) const {
  if (pred()) return true;
  auto w = std::make_shared<Waiter>();
  w->mu = lk.mutex();
  w->cv = &cv;
  w->deadline = deadline;
  {
    std::lock_guard g(mu_);
    waiters_.push_back(w);
  }
  changed_.notify_all();
  bool result;
  for (;;) {
    if (pred()) {
      result = true;
      break;
    }
    if (steadyNow() >= deadline) {
      result = false;
      break;
    }
    cv.wait(lk);
  }
  // Leave without holding our mutex: a wake in progress holds the guard and
  // then takes our mutex.
  lk.unlock();
  {
    std::lock_guard g(w->guard);
    w->gone = true;
  }
  {
    std::lock_guard g(mu_);
    std::erase(waiters_, w);
  }
  changed_.notify_all();
  lk.lock();
  return result || pred();
}

void ManualClock::advance(Duration d) {
  std::vector<std::shared_ptr<Waiter>> wake;
  {
    std::lock_guard lk(mu_);
    wall_ += std::chrono::duration_cast<TimePoint::duration>(d);
    steady_ += d;
    wake = waiters_;
  }
  changed_.notify_all();
  for (auto& w : wake) {
    std::lock_guard g(w->guard);
    if (w->gone) continue;
    { std::lock_guard m(*w->mu); }
    w->cv->notify_all();
  }
}

void ManualClock::setNow(TimePoint wall) {
  std::lock_guard lk(mu_);
  wall_ = wall;
}

size_t ManualClock::sleepers() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

bool ManualClock::awaitSleepers(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, limit, [&] { return waiters_.size() >= n; });
}

std::optional<Duration> ManualClock::awaitPendingWait(std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  std::optional<Duration> next;
  changed_.wait_for(lk, limit, [&] {
    next.reset();
    for (const auto& w : waiters_)
      if (w->deadline != SteadyTime::max() && w->deadline > steady_ && (!next || w->deadline - steady_ < *next)) next = w->deadline - steady_;
    return next.has_value();
  });
  return next;
}

}  // namespace ostrel
