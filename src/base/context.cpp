#include "base/context.hpp"

#include <map>
#include <vector>

namespace ostrel {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<ContextState>> children;
  std::map<unsigned long, std::function<void()>> callbacks;
  unsigned long nextId = 1;
  std::shared_ptr<ContextState> parent;  // keeps the chain alive for registration
  unsigned long parentReg = 0;

  // Marks the state ended and returns the callbacks and children to notify
  // outside the lock.
  void end(const Error& reason) {
    std::vector<std::function<void()>> cbs;
    std::vector<std::shared_ptr<ContextState>> kids;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = reason;
      for (auto& [id, fn] : callbacks) cbs.push_back(std::move(fn));
      callbacks.clear();
      for (auto& w : children)
        if (auto k = w.lock()) kids.push_back(std::move(k));
      children.clear();
    }
    cv.notify_all();
    for (auto& fn : cbs) fn();
    for (auto& k : kids) k->end(reason);
  }

  // Lazily turns a passed deadline into the deadline error.
  void checkDeadline() {
    std::optional<Clock::time_point> d;
    {
      std::lock_guard lk(mu);
      if (err || !deadline) return;
      d = deadline;
    }
    if (Clock::now() >= *d) end(deadlineError());
  }
};

Context::Registration::~Registration() {
  if (auto s = state_.lock()) {
    std::lock_guard lk(s->mu);
    s->callbacks.erase(id_);
  }
}

Context Context::background() { return Context(std::make_shared<ContextState>()); }

Context Context::child() const {
  auto c = std::make_shared<ContextState>();
  std::optional<Error> parentErr;
  {
    std::lock_guard lk(s_->mu);
    c->deadline = s_->deadline;
    if (s_->err) parentErr = s_->err;
    else {
      // Drop children that are gone so long-lived parents do not grow.
      if (s_->children.size() >= 32)
        std::erase_if(s_->children, [](const auto& w) { return w.expired(); });
      s_->children.push_back(c);
    }
  }
  c->parent = s_;
  if (parentErr) c->end(*parentErr);
  return Context(c);
}

Context Context::withDeadline(Clock::time_point deadline) const {
  Context c = child();
  std::lock_guard lk(c.s_->mu);
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  return c;
}

Context Context::withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

void Context::cancel() const { s_->end(cancelledError()); }
void Context::cancel(const Error& reason) const { s_->end(reason); }

bool Context::done() const { return err().has_value(); }

std::optional<Error> Context::err() const {
  s_->checkDeadline();
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

Result<void> Context::sleep(Clock::duration d) const {
  const auto until = Clock::now() + d;
  std::unique_lock lk(s_->mu);
  for (;;) {
    if (s_->err) return fail(*s_->err);
    auto limit = until;
    bool byDeadline = false;
    if (s_->deadline && *s_->deadline <= limit) {
      limit = *s_->deadline;
      byDeadline = true;
    }
    if (s_->cv.wait_until(lk, limit) == std::cv_status::timeout || Clock::now() >= limit) {
      if (s_->err) return fail(*s_->err);
      if (!byDeadline) return {};
      lk.unlock();
      s_->end(deadlineError());
      lk.lock();
    }
  }
}

void Context::wait() const {
  for (;;) {
    auto r = sleep(std::chrono::hours(24));
    if (!r) return;
  }
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  Registration reg;
  {
    std::unique_lock lk(s_->mu);
    if (!s_->err) {
      reg.state_ = s_;
      reg.id_ = s_->nextId++;
      s_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

}  // namespace ostrel
