#include "base/deadline_call.hpp"

#include <thread>

namespace ostrel::detail {

void startUnjoined(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

}  // namespace ostrel::detail
