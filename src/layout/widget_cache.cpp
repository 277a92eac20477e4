#include "layout/widget_cache.hpp"

#include "layout/services.hpp"

namespace ostrel {

namespace {
std::mutex servicesMu;
LayoutServices& servicesRef() {
  static LayoutServices s;
  return s;
}
}  // namespace

LayoutServices layoutServices() {
  std::lock_guard lk(servicesMu);
  return servicesRef();
}

void setLayoutServices(LayoutServices s) {
  std::lock_guard lk(servicesMu);
  servicesRef() = std::move(s);
}

WidgetCache::WidgetCache(Duration freshFor, const Clock& clock)
    : freshFor_(freshFor), clock_(clock), ctx_(Context::background(clock)) {}

WidgetCache::~WidgetCache() {
  ctx_.cancel();
  // A finishing fetch takes mu_ to store its result: not held here.
  fetches_.join();
}

std::string WidgetCache::cachedInnerHTML(const std::string& key, Fetch fetch) {
  std::unique_lock lk(mu_);
  auto it = entries_.find(key);
  std::string html = it == entries_.end() ? std::string() : it->second.html;
  bool stale = it == entries_.end() || clock_.steadyNow() - it->second.fetched >= freshFor_;
  if (stale && !inFlight_.contains(key) && !ctx_.done()) {
    inFlight_.insert(key);
    ++started_;
    const bool spawned = fetches_.spawn([this, key, fetch = std::move(fetch)] {
      std::string result;
      try {
        result = fetch(ctx_);
      } catch (...) {
        result.clear();  // a failed fetch stores empty markup like any other failure
      }
      std::lock_guard g(mu_);
      entries_[key] = Entry{std::move(result), clock_.steadyNow()};
      inFlight_.erase(key);
      changed_.notify_all();
    });
    if (!spawned) inFlight_.erase(key);  // no thread: the next build tries again
  }
  return html;
}

bool WidgetCache::waitIdle(std::chrono::milliseconds limit) {
  // A test's guard against a hang, in real time whatever the cache's clock.
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, limit, [&] { return inFlight_.empty(); });
}

size_t WidgetCache::fetchesStarted() const {
  std::lock_guard lk(mu_);
  return started_;
}

WidgetCache& widgetCache() {
  static WidgetCache cache;
  return cache;
}

}  // namespace ostrel
