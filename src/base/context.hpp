#pragma once
// Cancellation context: cancellation with a reason, an optional deadline,
// children that end with their parent, and waits that return early. Every
// wait and deadline runs on the context's clock, which its children share.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace ostrel {

class Context {
public:
  // A context that is never cancelled unless cancel() is called on it. The
  // clock must outlive the context and every child of it.
  static Context background(const Clock& clock = systemClock());

  // A child: ends when this context ends, or when cancelled itself.
  Context child() const;
  Context withTimeout(Duration d) const;
  Context withDeadline(SteadyTime deadline) const;

  // Ends this context and all its children; the first reason wins.
  void cancel() const;
  void cancel(const Error& reason) const;

  bool done() const;
  // The reason once ended: cancellation or deadline.
  std::optional<Error> err() const;
  std::optional<SteadyTime> deadline() const;
  const Clock& clock() const;

  // Waits for d or for the end of the context. Returns the context's error in
  // the second case.
  Result<void> sleep(Duration d) const;
  // Blocks until the context ends.
  void wait() const;

  // Runs fn once when the context ends (at once when already ended). The
  // returned token unregisters fn when destroyed.
  class Registration {
  public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept = default;
    ~Registration();
  private:
    friend class Context;
    std::weak_ptr<struct ContextState> state_;
    unsigned long id_ = 0;
  };
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

private:
  explicit Context(std::shared_ptr<ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<ContextState> s_;
};

}  // namespace ostrel
