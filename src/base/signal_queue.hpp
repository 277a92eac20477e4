#pragma once
// A queue of capacity 1 of empty signals. Senders never block: a signal that
// finds the queue full is dropped, since the pending one already wakes the
// receiver.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/context.hpp"

namespace ostrel {

class SignalQueue {
public:
  // Returns false when a signal was already pending.
  bool trySend();

  enum class Wake { Signal, Timeout, Cancelled };
  // Waits for a signal (taking it), for d, or for the end of ctx.
  Wake wait(const Context& ctx, Duration d);
  // Takes a pending signal without waiting.
  bool tryTake();

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace ostrel
