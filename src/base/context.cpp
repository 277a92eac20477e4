#include "base/context.hpp"

#include <map>
#include <vector>

namespace ostrel {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  const Clock* clock = &systemClock();
  std::optional<SteadyTime> deadline;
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
    std::optional<SteadyTime> d;
    {
      std::lock_guard lk(mu);
      if (err || !deadline) return;
      d = deadline;
    }
    if (clock->steadyNow() >= *d) end(deadlineError());
  }
};

Context::Registration::~Registration() {
  if (auto s = state_.lock()) {
    std::lock_guard lk(s->mu);
    s->callbacks.erase(id_);
  }
}

Context Context::background(const Clock& clock) {
  auto s = std::make_shared<ContextState>();
  s->clock = &clock;
  return Context(s);
}

Context Context::child() const {
  auto c = std::make_shared<ContextState>();
  c->clock = s_->clock;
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

Context Context::withDeadline(SteadyTime deadline) const {
  Context c = child();
  std::lock_guard lk(c.s_->mu);
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  return c;
}

Context Context::withTimeout(Duration d) const { return withDeadline(s_->clock->after(d)); }

void Context::cancel() const { s_->end(cancelledError()); }
void Context::cancel(const Error& reason) const { s_->end(reason); }

bool Context::done() const { return err().has_value(); }

std::optional<Error> Context::err() const {
  s_->checkDeadline();
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<SteadyTime> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

const Clock& Context::clock() const { return *s_->clock; }

Result<void> Context::sleep(Duration d) const {
  const Clock& clock = *s_->clock;
  const auto until = clock.after(d);
  std::unique_lock lk(s_->mu);
  for (;;) {
    if (s_->err) return fail(*s_->err);
    auto limit = until;
    bool byDeadline = false;
    if (s_->deadline && *s_->deadline <= limit) {
      limit = *s_->deadline;
      byDeadline = true;
    }
    if (clock.waitUntil(lk, s_->cv, limit, [&] { return s_->err.has_value(); })) continue;
    if (!byDeadline) return {};
    lk.unlock();
    s_->end(deadlineError());
    lk.lock();
  }
}

void Context::wait() const {
  while (sleep(Duration::max())) {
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
