#include "base/event_loop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <system_error>

#include "base/log.hpp"

namespace ostrel {

Result<EventLoopThread::Loop::Wake> EventLoopThread::Loop::waitFd(int fd, short events, int timeoutMs) const {
  pollfd fds[2] = {{stopFd_, POLLIN, 0}, {fd, events, 0}};
  for (;;) {
    const int n = ::poll(fds, fd >= 0 ? 2 : 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::generic_category().message(errno));
    if (fds[0].revents & POLLIN) return Wake::Stopped;
    return n == 0 ? Wake::Timeout : Wake::Ready;
  }
}

EventLoopThread::EventLoopThread(const Clock& clock) : ctx_(Context::background(clock)) {}

EventLoopThread::~EventLoopThread() { stop(); }

Result<void> EventLoopThread::start(std::function<void(Loop&)> body) {
  std::lock_guard lk(mu_);
  if (stopping_ || thread_.joinable()) return fail("event loop: started before or stopped");
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) return fail(std::generic_category().message(errno));
  try {
    thread_ = std::thread([ctx = ctx_, fd = stopFd_, body = std::move(body)] {
      Loop loop(ctx, fd);
      try {
        body(loop);
      } catch (const std::exception& e) {
        say("event loop stopped: {}", e.what());
      }
    });
  } catch (const std::system_error& e) {
    ::close(stopFd_);
    stopFd_ = -1;
    return fail(e.what());
  }
  return {};
}

void EventLoopThread::stop() {
  ctx_.cancel();
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    const uint64_t one = 1;
    if (stopFd_ >= 0) (void)!::write(stopFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lk(mu_);
  if (stopFd_ >= 0) ::close(stopFd_);
  stopFd_ = -1;
}

unsigned long EventLoopThread::threadId() const { return 0; }

}  // namespace ostrel
