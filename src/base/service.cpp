#include "base/service.hpp"

#include <algorithm>
#include <exception>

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

void runPeriodic(const Context& ctx, std::string_view name, Duration period, const std::function<void()>& tick) {
  if (period <= Duration::zero()) period = std::chrono::seconds(1);
  const Clock& clock = ctx.clock();
  SteadyTime next = clock.after(period);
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

SerialWorker::SerialWorker(size_t capacity) : capacity_(capacity) {}

SerialWorker::~SerialWorker() { stop(); }

bool SerialWorker::post(std::function<void()> job, std::string_view foldKey) {
  if (!job) return false;
  std::thread finished;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    if (!foldKey.empty() &&
        std::any_of(queue_.begin(), queue_.end(), [&](const Job& j) { return j.foldKey == foldKey; }))
      return false;
    if (capacity_ > 0 && queue_.size() >= capacity_) return false;
    queue_.push_back({std::move(job), std::string(foldKey)});
    if (!running_) {
      // The last thread has left its loop (running_ is its final change
      // under the lock); it is joined below, outside the lock.
      finished = std::move(thread_);
      running_ = true;
      thread_ = std::thread([this] { loop(); });
    }
  }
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

}  // namespace ostrel
