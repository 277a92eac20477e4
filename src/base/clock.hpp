#pragma once
// One clock for wall time, steady time and every wait of the player. The
// system's clock in production; a manual clock in tests, whose advance()
// wakes the sleepers, so that an hour-long period is tested in milliseconds.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ostrel {

using TimePoint = std::chrono::system_clock::time_point;
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
using Duration = SteadyClock::duration;

class Clock {
public:
  virtual ~Clock() = default;
  // Wall time: what timestamps, expiries and reports use.
  virtual TimePoint now() const = 0;
  // Steady time: what periods, deadlines and elapsed times use.
  virtual SteadyTime steadyNow() const = 0;
  // Blocks on cv, whose mutex lk holds, until pred() is true or this clock
  // reaches deadline. pred is evaluated with lk held; its last answer is
  // returned. Whoever makes pred true notifies cv.
  virtual bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, SteadyTime deadline,
                         const std::function<bool()>& pred) const = 0;

  // The deadline d from now, saturated instead of overflowing.
  SteadyTime after(Duration d) const;
};

class SystemClock final : public Clock {
public:
  TimePoint now() const override;
  SteadyTime steadyNow() const override;
  bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, SteadyTime deadline,
                 const std::function<bool()>& pred) const override;
};

const Clock& systemClock();

// A clock that moves only when told. Wall and steady time advance together.
class ManualClock final : public Clock {
public:
  // 2026-01-01T00:00:00Z unless told otherwise.
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1767225600)));
  ~ManualClock() override;

  TimePoint now() const override;
  SteadyTime steadyNow() const override;
  bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, SteadyTime deadline,
                 const std::function<bool()>& pred) const override;

  // Moves both times forward by d and wakes every sleeper, so each checks
  // whether its deadline has come.
  void advance(Duration d);
  // Sets the wall time alone (a clock step: steady time does not jump).
  void setNow(TimePoint wall);

  // How many waits are blocked on this clock right now.
  size_t sleepers() const;
  // Waits in real time, up to limit, until at least n waits are blocked on
  // this clock: a test advances only once the loop it drives is asleep.
  bool awaitSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Waits in real time, up to limit, until a sleeper waits for a time still
  // to come; answers how far off the nearest such time is. A test that plays
  // the passing of time advances by it.
  std::optional<Duration> awaitPendingWait(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

private:
  struct Waiter;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // a sleeper came or went
  TimePoint wall_;
  SteadyTime steady_;
  mutable std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace ostrel
