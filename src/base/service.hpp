#pragma once
// Background loops as services: each a name and run(context), started as a
// group, each on a thread of its own, stopped by cancelling the group's
// context and joined in reverse order of starting.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"

namespace ostrel {

class Service {
public:
  virtual ~Service() = default;
  virtual std::string_view name() const = 0;
  // Runs until ctx ends. An exception that escapes is printed in one line
  // ("<name> stopped: <what>") and ends this service only.
  virtual void run(const Context& ctx) = 0;
};

// A service from a name and a function.
std::unique_ptr<Service> makeService(std::string name, std::function<void(const Context&)> run);

class ServiceGroup {
public:
  // The group's context is a child of parent: ending parent stops the group.
  explicit ServiceGroup(const Context& parent);
  ~ServiceGroup();
  ServiceGroup(const ServiceGroup&) = delete;
  ServiceGroup& operator=(const ServiceGroup&) = delete;

  // Adds a service; it starts with start(), or at once when the group runs.
  void add(std::unique_ptr<Service> service);
  void start();
  // Cancels the group's context and joins the services, last started first.
  // Safe to call more than once.
  void stop();
  const Context& context() const { return ctx_; }

private:
  void launch(Service& s);

  Context ctx_;
  bool started_ = false;
  std::vector<std::unique_ptr<Service>> services_;
  std::vector<std::jthread> threads_;
};

// The rule every loop shares: the first tick one period after start; ticks
// on a fixed grid; at most one tick pending, so a slow tick is followed by
// one tick at once and then the grid again, never a burst; returns as soon
// as ctx ends. An exception from tick is printed in one line
// ("<name> error: <what>") and the loop goes on at its next tick.
void runPeriodic(const Context& ctx, std::string_view name, Duration period, const std::function<void()>& tick);

// Runs posted jobs one after another on a thread of its own, in the order
// they arrived, so that the poster never waits for them. The thread exists
// only while there is work: it starts with the first job posted to an idle
// worker and ends when the queue is empty, so that an idle worker costs the
// process nothing.
class SerialWorker {
public:
  // capacity: most jobs waiting at once (0: no limit); a post beyond it is
  // refused, so that a flood cannot pile up work and memory.
  explicit SerialWorker(size_t capacity = 0);
  ~SerialWorker();  // stop()
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues job. With a fold key, a job is dropped while another of the same
  // key still waits in the queue: a flood of requests folds into one.
  // Returns false when the job was folded, the queue is full or the worker
  // has stopped.
  bool post(std::function<void()> job, std::string_view foldKey = {});
  // Waits until every job posted so far has run.
  void drain();
  // Takes no more jobs, drops those still waiting and waits for the one
  // running.
  void stop();

private:
  struct Job {
    std::function<void()> fn;
    std::string foldKey;
  };
  void loop();

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Job> queue_;
  bool busy_ = false;     // a job is running
  bool running_ = false;  // the thread is in its loop
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace ostrel
