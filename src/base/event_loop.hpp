#pragma once
// A thread that waits for events of its own (key presses from the window
// system, signals on a bus) and still ends promptly when told. On Linux the
// loop polls its descriptors together with a stop descriptor; on Windows it
// runs a message loop on the thread's own queue, which stop() ends with
// WM_QUIT. Pauses (a retry's wait) run on the loop's clock and end with it.
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace ostrel {

class EventLoopThread {
public:
  // What the loop's body sees of its thread.
  class Loop {
  public:
    // True once stop() was called.
    bool stopping() const { return ctx_.done(); }
    // Waits d on the loop's clock; false once stopped (at once or meanwhile).
    bool pause(Duration d) const { return ctx_.sleep(d).has_value(); }
    // The loop's context: it ends with stop().
    const Context& context() const { return ctx_; }
#ifndef _WIN32
    enum class Wake { Ready, Timeout, Stopped };
    // Waits until fd (none when negative) has one of events, timeoutMs has
    // passed (negative: no limit) or the loop is stopped. An interrupted
    // wait goes on; another failure of the wait is an error with the
    // system's text.
    Result<Wake> waitFd(int fd, short events, int timeoutMs) const;
#endif

  private:
    friend class EventLoopThread;
    Loop(Context ctx, int stopFd) : ctx_(std::move(ctx)), stopFd_(stopFd) {}
    Context ctx_;
    [[maybe_unused]] int stopFd_ = -1;
  };

  // Pauses run on clock, which must outlive the loop.
  explicit EventLoopThread(const Clock& clock = systemClock());
  ~EventLoopThread();  // stop()
  EventLoopThread(const EventLoopThread&) = delete;
  EventLoopThread& operator=(const EventLoopThread&) = delete;

  // Runs body on a thread of its own; on Windows the thread has its message
  // queue before body starts. Fails with the system's reason when there is
  // no thread (or stop descriptor) to give; body then never runs. Once only.
  // An exception that escapes body is printed in one line.
  Result<void> start(std::function<void(Loop&)> body);
  // Tells body to end (the stop descriptor, WM_QUIT, the end of every
  // pause) and waits until it has. Safe to call more than once; a body
  // that has not started yet never does.
  void stop();
  // Windows: the id of the loop's thread once its message queue exists (0
  // before). 0 elsewhere.
  unsigned long threadId() const;

private:
  Context ctx_;
  mutable std::mutex mu_;
  bool stopping_ = false;
  unsigned long threadId_ = 0;
  int stopFd_ = -1;
  std::thread thread_;
};

}  // namespace ostrel
