#pragma once
// Holds a callback at one point until the test lets it go: an action that
// stays busy exactly as long as the test needs to look at what happens
// meanwhile, instead of a guessed sleep.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ostrel::testing {

class Gate {
public:
  // Lets every waiter through, now and later.
  void open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Waits until the gate is open. The limit only keeps a failed test from
  // hanging; false when it passed first.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace ostrel::testing
