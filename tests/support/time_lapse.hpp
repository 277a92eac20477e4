#pragma once
// Plays the passing of time on a manual clock for code that sleeps on it:
// whenever something waits for a time still to come, the clock jumps to the
// nearest such time. Each jump is recorded, and a test may act on it (cancel
// the context after so many waits, say) before the sleeper wakes.
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.hpp"

namespace ostrel::testing {

class TimeLapse {
public:
  using Step = std::function<void(Duration)>;
  explicit TimeLapse(ManualClock& clock, Step onStep = {})
      : clock_(clock), onStep_(std::move(onStep)), thread_([this](std::stop_token st) { run(st); }) {}
  ~TimeLapse() { stop(); }
  TimeLapse(const TimeLapse&) = delete;
  TimeLapse& operator=(const TimeLapse&) = delete;

  void stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  std::vector<Duration> steps() const {
    std::lock_guard lk(mu_);
    return steps_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    steps_.clear();
  }

private:
  void run(std::stop_token st) {
    while (!st.stop_requested()) {
      auto d = clock_.awaitPendingWait(std::chrono::milliseconds(20));
      if (!d) continue;
      {
        std::lock_guard lk(mu_);
        steps_.push_back(*d);
      }
      if (onStep_) onStep_(*d);
      clock_.advance(*d);
    }
  }

  ManualClock& clock_;
  Step onStep_;
  mutable std::mutex mu_;
  std::vector<Duration> steps_;
  std::jthread thread_;  // last: it goes first
};

}  // namespace ostrel::testing
