#pragma once
// Cache of the markup of network-fed widgets (feeds, weather). A page build
// asks for a key and gets whatever is stored at once; when the entry is
// missing or stale a fetch starts in the background, side by side with the
// fetches of other keys, one per key at a time, and the next build uses its
// result.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/context.hpp"
#include "base/service.hpp"

namespace ostrel {

class WidgetCache {
public:
  // The fetch gets the cache's context, which ends when the cache is destroyed.
  using Fetch = std::function<std::string(const Context&)>;
  // Entries are fresh for freshFor on clock, which must outlive the cache.
  explicit WidgetCache(Duration freshFor = std::chrono::minutes(10), const Clock& clock = systemClock());
  // Cancels running fetches and waits for them to end.
  ~WidgetCache();
  WidgetCache(const WidgetCache&) = delete;
  WidgetCache& operator=(const WidgetCache&) = delete;

  // The stored markup for key ("" when none); starts fetch in the background
  // when the entry is missing or stale and no fetch for key runs.
  std::string cachedInnerHTML(const std::string& key, Fetch fetch);

  // Waits until no fetch runs, or the time is up; true when idle.
  bool waitIdle(std::chrono::milliseconds limit);
  // Fetches started so far (for tools and tests).
  size_t fetchesStarted() const;

private:
  struct Entry {
    std::string html;
    SteadyTime fetched;
  };
  const Duration freshFor_;
  const Clock& clock_;
  Context ctx_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Entry> entries_;
  std::set<std::string> inFlight_;
  size_t started_ = 0;
  // Last: joined before the state the fetches store into goes.
  TaskGroup fetches_;
};

// The cache every page build of this process shares.
WidgetCache& widgetCache();

}  // namespace ostrel
