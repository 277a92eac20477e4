#include "layout/widget_cache.hpp"

#include <algorithm>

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
  std::list<std::jthread> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  // Joined outside the lock: a finishing fetch takes it to store its result.
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void WidgetCache::reapFinished(std::unique_lock<std::mutex>& lk) {
  if (finished_.empty()) return;
  std::list<std::jthread> done;
  for (auto id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::jthread& t) { return t.get_id() == id; });
    if (it != threads_.end()) done.splice(done.end(), threads_, it);
  }
  finished_.clear();
  lk.unlock();
  // These threads have stored their result and are only returning.
  for (auto& t : done) t.join();
  lk.lock();
}

std::string WidgetCache::cachedInnerHTML(const std::string& key, Fetch fetch) {
  std::unique_lock lk(mu_);
  reapFinished(lk);
  auto it = entries_.find(key);
  std::string html = it == entries_.end() ? std::string() : it->second.html;
  bool stale = it == entries_.end() || clock_.steadyNow() - it->second.fetched >= freshFor_;
  if (stale && !inFlight_.contains(key) && !ctx_.done()) {
    inFlight_.insert(key);
    ++started_;
    try {
      threads_.emplace_back([this, key, fetch = std::move(fetch)] {
        std::string result;
        try {
          result = fetch(ctx_);
        } catch (...) {
          result.clear();  // a failed fetch stores empty markup like any other failure
        }
        std::lock_guard g(mu_);
        entries_[key] = Entry{std::move(result), clock_.steadyNow()};
        inFlight_.erase(key);
        finished_.push_back(std::this_thread::get_id());
        changed_.notify_all();
      });
    } catch (const std::system_error&) {
      inFlight_.erase(key);  // no thread: the next build tries again
    }
  }
  return html;
}

bool WidgetCache::waitIdle(std::chrono::milliseconds limit) {
  // A test's guard against a hang, in real time whatever the cache's clock.
  std::unique_lock lk(mu_);
  bool idle = changed_.wait_for(lk, limit, [&] { return inFlight_.empty(); });
  reapFinished(lk);
  return idle;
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
