#include "base/service.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "base/log.hpp"

namespace ostrel {

namespace {

class FunctionService final : public Service {
public:
  FunctionService(std::string name, std::function<void(const Context&)> run)
      : name_(std::move(name)), run_(std::move(run)) {}
  std::string_view name() const override { return name_; }
  void run(const Context& ctx) override { run_(ctx); }

private:
  std::string name_;
  std::function<void(const Context&)> run_;
};

}  // namespace

std::unique_ptr<Service> makeService(std::string name, std::function<void(const Context&)> run) {
  return std::make_unique<FunctionService>(std::move(name), std::move(run));
}

ServiceGroup::ServiceGroup(const Context& parent) : ctx_(parent.child()) {}

ServiceGroup::~ServiceGroup() { stop(); }

void ServiceGroup::add(std::unique_ptr<Service> service) {
  if (!service) return;
  services_.push_back(std::move(service));
  if (started_) launch(*services_.back());
}

void ServiceGroup::start() {
  if (started_) return;
  started_ = true;
  for (auto& s : services_) launch(*s);
}

void ServiceGroup::launch(Service& s) {
  threads_.emplace_back([&s, ctx = ctx_] {
    try {
      s.run(ctx);
    } catch (const std::exception& e) {
      say("{} stopped: {}", s.name(), e.what());
    }
  });
}

void ServiceGroup::stop() {
  ctx_.cancel();
  while (!threads_.empty()) {
    if (threads_.back().joinable()) threads_.back().join();
    threads_.pop_back();
  }
}

void runPeriodic(const Context& ctx, std::string_view name, Duration period, const std::function<void()>& tick,
                 std::optional<Duration> firstDelay) {
  if (period <= Duration::zero()) period = std::chrono::seconds(1);
  const Clock& clock = ctx.clock();
  SteadyTime next = clock.after(firstDelay ? *firstDelay : period);
  for (;;) {
    auto wait = next - clock.steadyNow();
    if (wait > Duration::zero() && !ctx.sleep(wait)) return;
    if (ctx.done()) return;
    try {
      tick();
    } catch (const std::exception& e) {
      say("{} error: {}", name, e.what());
    }
    SteadyTime now = clock.steadyNow();
    // A period too long for the clock's range means no further tick.
    if (SteadyTime::max() - next <= period) {
      (void)ctx.sleep(Duration::max());
      return;
    }
    next = next + period;
    // Ticks missed while this one ran collapse into a single pending tick:
    // the latest grid time passed, which is due at once.
    if (next <= now) next += ((now - next) / period) * period;
  }
}

SerialWorker::SerialWorker(size_t capacity, const Clock& clock) : capacity_(capacity), clock_(clock) {}

SerialWorker::~SerialWorker() { stop(); }

bool SerialWorker::post(std::function<void()> job, std::string_view foldKey) {
  return enqueue(clock_.steadyNow(), std::move(job), foldKey);
}

bool SerialWorker::postAfter(Duration delay, std::function<void()> job, std::string_view foldKey) {
  return enqueue(clock_.after(delay), std::move(job), foldKey);
}

bool SerialWorker::enqueue(SteadyTime due, std::function<void()> job, std::string_view foldKey) {
  if (!job) return false;
  std::thread finished;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    if (!foldKey.empty() &&
        std::any_of(queue_.begin(), queue_.end(), [&](const Job& j) { return j.foldKey == foldKey; }))
      return false;
    if (capacity_ > 0 && queue_.size() >= capacity_) return false;
    // After every job due no later: the same time keeps the order of arrival.
    auto at = std::upper_bound(queue_.begin(), queue_.end(), due, [](SteadyTime t, const Job& j) { return t < j.due; });
    queue_.insert(at, Job{std::move(job), std::string(foldKey), due});
    if (!running_) {
      // The last thread has left its loop (running_ is its final change
      // under the lock); it is joined below, outside the lock.
      finished = std::move(thread_);
      running_ = true;
      thread_ = std::thread([this] { loop(); });
    }
  }
  // A loop waiting for a later job looks again at what is due first.
  cv_.notify_all();
  if (finished.joinable()) finished.join();
  return true;
}

void SerialWorker::drain() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stopped_ || (queue_.empty() && !busy_); });
}

void SerialWorker::stop() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    queue_.clear();
    t = std::move(thread_);
  }
  cv_.notify_all();
  // A job under way finishes first. A job that stops its own worker must
  // not wait for itself.
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

void SerialWorker::loop() {
  std::unique_lock lk(mu_);
  while (!queue_.empty()) {
    const SteadyTime due = queue_.front().due;
    if (due > clock_.steadyNow()) {
      // Until the first job is due, an earlier one arrives, or stop()
      // empties the queue; then everything is looked at again.
      clock_.waitUntil(lk, cv_, due, [&] { return queue_.empty() || queue_.front().due < due; });
      continue;
    }
    Job job = std::move(queue_.front());
    queue_.erase(queue_.begin());
    busy_ = true;
    lk.unlock();
    try {
      job.fn();
    } catch (const std::exception& e) {
      say("background job error: {}", e.what());
    }
    lk.lock();
    busy_ = false;
    cv_.notify_all();
  }
  running_ = false;
  cv_.notify_all();
}

TaskGroup::~TaskGroup() { join(); }

bool TaskGroup::spawn(std::function<void()> job) {
  if (!job) return false;
  std::unique_lock lk(mu_);
  reap(lk);
  try {
    threads_.emplace_back([this, job = std::move(job)] {
      try {
        job();
      } catch (const std::exception& e) {
        say("background job error: {}", e.what());
      }
      std::lock_guard g(mu_);
      finished_.push_back(std::this_thread::get_id());
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void TaskGroup::reap(std::unique_lock<std::mutex>& lk) {
  if (finished_.empty()) return;
  std::list<std::thread> done;
  for (auto id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) done.splice(done.end(), threads_, it);
  }
  finished_.clear();
  lk.unlock();
  // These have done their job and are only returning.
  for (auto& t : done) t.join();
  lk.lock();
}

void TaskGroup::join() {
  for (;;) {
    std::list<std::thread> all;
    {
      std::lock_guard lk(mu_);
      all.swap(threads_);
    }
    if (all.empty()) return;
    std::vector<std::thread::id> ids;
    for (auto& t : all) ids.push_back(t.get_id());
    // Outside the lock: a finishing job takes it to say it is done.
    for (auto& t : all)
      if (t.joinable()) t.join();
    // Their marks go too: a later thread may get the same id.
    std::lock_guard lk(mu_);
    std::erase_if(finished_, [&](std::thread::id id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); });
  }
}

}  // namespace ostrel
