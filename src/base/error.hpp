#pragma once
// Error values: a full message, an optional wrapped cause, and typed details
// that callers can look for anywhere along the chain.
#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel {

class Error {
public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  template <class Detail>
  static Error withDetail(std::string message, Detail detail) {
    Error e(std::move(message));
    e.detail_ = std::move(detail);
    return e;
  }

  // "context: cause", keeping the cause reachable for find<T>().
  static Error wrap(std::string_view context, const Error& cause) {
    Error e(std::string(context) + ": " + cause.message_);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  // A message of one's own that still carries the cause's details.
  static Error wrapWith(std::string message, const Error& cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // The first detail of type T on this error or any cause it wraps.
  template <class T>
  const T* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (const T* d = std::any_cast<T>(&e->detail_)) return d;
    }
    return nullptr;
  }

private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::any detail_;
};

// Detail types for cancellation; tested by callers that must stay quiet on shutdown.
struct Cancelled {};
struct DeadlineExceeded {};

Error cancelledError();
Error deadlineError();
bool isCancellation(const Error& e);

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace ostrel
