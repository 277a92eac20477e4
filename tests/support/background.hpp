#pragma once
// Work that a test runs beside itself, and the checks on its end.
#include <chrono>
#include <future>
#include <utility>

namespace ostrel::testing {

// A guard against a hang, never a timing: long enough for a loaded machine.
inline constexpr std::chrono::seconds kBackgroundLimit{30};

// Runs fn on a thread of its own, while the test drives the clock or the
// code under test.
template <class Fn>
auto inBackground(Fn fn) {
  return std::async(std::launch::async, std::move(fn));
}

// True once f has its result; never waits.
template <class T>
bool isReady(std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Waits for f's result, up to the guard.
template <class T>
bool finishes(std::future<T>& f) {
  return f.wait_for(kBackgroundLimit) == std::future_status::ready;
}

}  // namespace ostrel::testing
