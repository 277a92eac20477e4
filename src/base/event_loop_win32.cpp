#include "base/event_loop.hpp"

#include <windows.h>

#include <exception>
#include <system_error>

#include "base/log.hpp"

namespace ostrel {

EventLoopThread::EventLoopThread(const Clock& clock) : ctx_(Context::background(clock)) {}

EventLoopThread::~EventLoopThread() { stop(); }

Result<void> EventLoopThread::start(std::function<void(Loop&)> body) {
  std::lock_guard lk(mu_);
  if (stopping_ || thread_.joinable()) return fail("event loop: started before or stopped");
  try {
    thread_ = std::thread([this, ctx = ctx_, body = std::move(body)] {
      MSG msg;
      // The first user32 call gives the thread its message queue: from here
      // on a posted quit waits in it.
      PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
      {
        std::lock_guard g(mu_);
        threadId_ = GetCurrentThreadId();
        if (stopping_) return;
      }
      Loop loop(ctx, -1);
      try {
        body(loop);
      } catch (const std::exception& e) {
        say("event loop stopped: {}", e.what());
      }
    });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return {};
}

void EventLoopThread::stop() {
  ctx_.cancel();
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // A quit posted before the thread has its message queue would be lost;
    // such a thread sees stopping_ as soon as its queue exists.
    if (threadId_ != 0) PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
  }
  if (thread_.joinable()) thread_.join();
}

unsigned long EventLoopThread::threadId() const {
  std::lock_guard lk(mu_);
  return threadId_;
}

}  // namespace ostrel
