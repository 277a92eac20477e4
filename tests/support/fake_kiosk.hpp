#pragma once
// A kiosk renderer that records what playback asks of it: starts, stops and
// showings, in order, with a hook that runs inside a start. With chromium
// false it stands for a renderer without a kiosk browser.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "render/renderer.hpp"

namespace ostrel::testing {

struct FakeKiosk : Renderer, KioskView {
  std::atomic<int> ensures{0}, stops{0}, staleKills{0}, restarts{0};
  std::atomic<bool> chromium{true};
  std::atomic<bool> failStart{false};
  // Runs once inside the next start, before it completes (what arrives meanwhile).
  std::function<void()> duringStart;

  mutable std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> played;  // page, seconds
  std::vector<std::string> events;                      // "start" and "stop", in order
  std::string lastPage;
  std::string url;  // what a started browser shows; "" while stopped

  // Shows for 10 ms on the context's clock.
  Result<void> Play(const Context& ctx, const std::string& page, std::chrono::seconds d) override {
    {
      std::lock_guard lk(mu);
      played.emplace_back(page, d.count());
    }
    return ctx.sleep(std::chrono::milliseconds(10));
  }
  KioskView* kiosk() override { return chromium ? this : nullptr; }
  Result<void> EnsureRunning(const std::string& page) override {
    if (duringStart) std::exchange(duringStart, nullptr)();
    ++ensures;
    std::lock_guard lk(mu);
    events.push_back("start");
    lastPage = page;
    if (failStart) return fail("no browser");
    url = page;
    return {};
  }
  void Stop() override {
    ++stops;
    std::lock_guard lk(mu);
    events.push_back("stop");
    url.clear();
  }
  Result<void> Restart(std::string_view) override {
    ++restarts;
    std::lock_guard lk(mu);
    events.push_back("restart");
    if (url.empty()) return fail("nothing to restart");
    return {};
  }
  std::string currentUrl() const override {
    std::lock_guard lk(mu);
    return url;
  }
  void killStale() override { ++staleKills; }
};

}  // namespace ostrel::testing
