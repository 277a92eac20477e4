#pragma once
// A blocking call that nothing can interrupt (the system's name lookup, a
// query to a server that may never answer) waited for up to a deadline.
// The call runs on a thread of its own that nobody joins: a call that never
// returns holds up neither its caller nor the exit of the process. What it
// touches when it does return is its own state, shared with the thread, so
// a late answer finds nobody waiting and does no harm.
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ostrel {

namespace detail {
// Starts fn on a thread that is left to end by itself. Throws
// std::system_error when the system has no thread to give.
void startUnjoined(std::function<void()> fn);
}  // namespace detail

// Runs call and returns its result, or, when limit passes first on ctx's
// clock, the deadline error (isCancellation() holds for it); ctx's own error
// when ctx ends first. An exception from call becomes an error with its
// text. call must own what it uses (capture by value): it may outlive the
// caller.
template <class T>
Result<T> callWithDeadline(const Context& ctx, Duration limit, std::function<T()> call) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    std::string thrown;
    bool done = false;   // the call has returned
    bool ended = false;  // the wait's context has ended
  };
  if (auto e = ctx.err()) return fail(*e);
  auto st = std::make_shared<State>();
  try {
    detail::startUnjoined([st, call = std::move(call)] {
      std::optional<T> value;
      std::string thrown;
      try {
        value.emplace(call());
      } catch (const std::exception& e) {
        thrown = e.what();
      } catch (...) {
        thrown = "unknown exception";
      }
      if (!value && thrown.empty()) thrown = "unknown exception";
      {
        std::lock_guard lk(st->mu);
        st->value = std::move(value);
        st->thrown = std::move(thrown);
        st->done = true;
      }
      st->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  const Context waiting = ctx.withTimeout(limit);
  auto reg = waiting.onDone([st] {
    {
      std::lock_guard lk(st->mu);
      st->ended = true;
    }
    st->cv.notify_all();
  });
  const SteadyTime until = waiting.deadline().value_or(SteadyTime::max());
  std::unique_lock lk(st->mu);
  waiting.clock().waitUntil(lk, st->cv, until, [&] { return st->done || st->ended; });
  if (st->done) {
    if (!st->value) return fail(st->thrown);
    return std::move(*st->value);
  }
  lk.unlock();
  auto err = waiting.err();
  return fail(err ? *err : deadlineError());
}

}  // namespace ostrel
