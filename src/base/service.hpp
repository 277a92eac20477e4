#pragma once
// Background loops as services: each a name and run(context), started as a
// group, each on a thread of its own, stopped by cancelling the group's
// context and joined in reverse order of starting.
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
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

// The rule every loop shares: the first tick one period after start (or
// firstDelay after it, when given); ticks on a fixed grid from there; at
// most one tick pending, so a slow tick is followed by one tick at once and
// then the grid again, never a burst; returns as soon as ctx ends. An
// exception from tick is printed in one line ("<name> error: <what>") and
// the loop goes on at its next tick.
void runPeriodic(const Context& ctx, std::string_view name, Duration period, const std::function<void()>& tick,
                 std::optional<Duration> firstDelay = std::nullopt);

// Runs posted jobs one after another on a thread of its own, in the order
// they are due (posted jobs at once, delayed ones at their time; the same
// time in the order they arrived), so that the poster never waits for them.
// The thread exists only while there is work: it starts with the first job
// posted to an idle worker and ends when the queue is empty, so that an
// idle worker costs the process nothing.
class SerialWorker {
public:
  // capacity: most jobs waiting at once (0: no limit); a post beyond it is
  // refused, so that a flood cannot pile up work and memory. Delays run on
  // clock, which must outlive the worker.
  explicit SerialWorker(size_t capacity = 0, const Clock& clock = systemClock());
  ~SerialWorker();  // stop()
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues job. With a fold key, a job is dropped while another of the same
  // key still waits in the queue: a flood of requests folds into one.
  // Returns false when the job was folded, the queue is full or the worker
  // has stopped.
  bool post(std::function<void()> job, std::string_view foldKey = {});
  // Queues job to run once delay has passed on the worker's clock, and not
  // before; stop() drops it while it waits. Folding and refusal as post().
  bool postAfter(Duration delay, std::function<void()> job, std::string_view foldKey = {});
  // Waits until every job posted so far has run (a delayed one at its time).
  void drain();
  // Takes no more jobs, drops those still waiting and waits for the one
  // running.
  void stop();

private:
  struct Job {
    std::function<void()> fn;
    std::string foldKey;
    SteadyTime due;
  };
  bool enqueue(SteadyTime due, std::function<void()> job, std::string_view foldKey);
  void loop();

  const size_t capacity_;
  const Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Job> queue_;
  bool busy_ = false;     // a job is running
  bool running_ = false;  // the thread is in its loop
  bool stopped_ = false;
  std::thread thread_;
};

// Runs jobs side by side, each on a thread of its own, for work that must
// not wait behind another (fetches from different sources, each as slow as
// its server). Threads of finished jobs are joined by the next spawn or by
// join(), so that they do not pile up.
class TaskGroup {
public:
  TaskGroup() = default;
  ~TaskGroup();  // join()
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts job; false when the system has no thread to give (the job does
  // not run). An exception from job is printed in one line.
  bool spawn(std::function<void()> job);
  // Waits for every job started, those started meanwhile included. The
  // group's owner first tells its jobs to end (a context they watch).
  void join();

private:
  void reap(std::unique_lock<std::mutex>& lk);

  std::mutex mu_;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> finished_;
};

}  // namespace ostrel
