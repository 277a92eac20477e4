#include "base/error.hpp"

namespace ostrel {

Error cancelledError() { return Error::withDetail("context canceled", Cancelled{}); }
Error deadlineError() {
  return Error::withDetail("context deadline exceeded", DeadlineExceeded{});
}
bool isCancellation(const Error& e) {
  return e.find<Cancelled>() != nullptr || e.find<DeadlineExceeded>() != nullptr;
}

}  // namespace ostrel
