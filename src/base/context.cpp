/*
 * Implements Context over a shared ContextState that holds the first error, an optional deadline
 * and listeners keyed by id. Each derived context registers a listener on its parent that copies
 * the parent's error into the child. Parent and child refer to each other only through weak
 * pointers, so a parent never keeps its children alive. Cancelling records the error once, wakes
 * waiters through the condition variable, then runs the listeners it took out.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "base/sync.h"

namespace brivola::base {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<TimePoint> deadline;
  bool cancelable = true;  // false for Background
  uint64_t nextListener = 1;
  std::map<uint64_t, std::function<void()>> listeners;
  Timer timer;
  std::weak_ptr<ContextState> parent;
  uint64_t parentListener = 0;

  ~ContextState() {
    // A derived context dropped without being cancelled leaves its parent's list.
    if (auto p = parent.lock()) p->removeListener(parentListener);
  }

  // Ends the context with err (first call wins) and runs the listeners.
  void cancel(const Error& e) {
    std::map<uint64_t, std::function<void()>> ls;
    std::shared_ptr<ContextState> p;
    uint64_t pid = 0;
    Timer t;
    {
      std::lock_guard<std::mutex> l(mu);
      // Only the first cancel records an error. Later cancels, including a deadline after a manual
      // cancel, change nothing.
      if (err) return;
      err = e;
      // Listeners are taken out under the lock but run after it is released. The child listener
      // from newChild locks this context's mutex again, so running them under the lock would
      // deadlock.
      ls.swap(listeners);
      cv.notify_all();
      p = parent.lock();
      pid = parentListener;
      t = std::move(timer);
    }
    t.Stop();
    if (p) p->removeListener(pid);
    for (auto& [id, fn] : ls) fn();
  }

  // Registers fn to run when the context ends; runs it now (returns 0) if it has.
  uint64_t addListener(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(mu);
      // Background never ends, so its listeners are neither stored nor run, and 0 is returned.
      if (!cancelable) return 0;
      if (!err) {
        uint64_t id = nextListener++;
        listeners.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  bool removeListener(uint64_t id) {
    if (id == 0) return false;
    std::lock_guard<std::mutex> l(mu);
    return listeners.erase(id) > 0;
  }
};

namespace {

std::shared_ptr<ContextState> newChild(const Context& parent) {
  auto child = std::make_shared<ContextState>();
  auto ps = parent.state();
  {
    std::lock_guard<std::mutex> l(ps->mu);
    child->deadline = ps->deadline;
  }
  child->parent = ps;
  std::weak_ptr<ContextState> weak = child;
  std::weak_ptr<ContextState> weakParent = ps;
  // If the parent has already ended, this runs at once inside addListener. It cancels the child
  // with the parent's error before parentListener is assigned.
  child->parentListener = ps->addListener([weak, weakParent] {
    auto c = weak.lock();
    auto p = weakParent.lock();
    if (!c || !p) return;
    Error e;
    {
      std::lock_guard<std::mutex> l(p->mu);
      e = p->err;
    }
    c->cancel(e);
  });
  return child;
}

}  // namespace

Context Context::Background() {
  static Context* bg = [] {
    auto s = std::make_shared<ContextState>();
    s->cancelable = false;
    return new Context(s);
  }();
  return *bg;
}

Error Context::Err() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->err;
}

std::optional<TimePoint> Context::Deadline() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  std::unique_lock<std::mutex> l(state_->mu);
  state_->cv.wait(l, [&] { return static_cast<bool>(state_->err); });
}

bool Context::WaitFor(Duration d) const { return WaitUntil(Now() + d); }

bool Context::WaitUntil(TimePoint t) const {
  std::unique_lock<std::mutex> l(state_->mu);
  return state_->cv.wait_until(l, t, [&] { return static_cast<bool>(state_->err); });
}

std::function<bool()> Context::AfterFunc(std::function<void()> fn) const {
  auto s = state_;
  auto once = std::make_shared<std::function<void()>>(std::move(fn));
  // The function sits in a shared_ptr so the listener stays copyable. It runs at most once because
  // cancel takes listeners out of the map, and the returned stop function reports true only while
  // the id is still registered.
  uint64_t id = s->addListener([once] { Go(std::move(*once)); });
  return [s, id] { return s->removeListener(id); };
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = newChild(parent);
  std::weak_ptr<ContextState> weak = child;
  return {Context(child), [weak] {
            if (auto c = weak.lock()) c->cancel(ErrCanceled());
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  auto pd = parent.Deadline();
  // A parent deadline at or before the requested one already bounds the child, which inherits it
  // through newChild, so no timer is needed.
  if (pd && *pd <= deadline) return WithCancel(parent);
  auto child = newChild(parent);
  std::weak_ptr<ContextState> weak = child;
  {
    std::lock_guard<std::mutex> l(child->mu);
    child->deadline = deadline;
  }
  if (deadline <= Now()) {
    child->cancel(ErrDeadlineExceeded());
  } else {
    Timer t(deadline, [weak] {
      if (auto c = weak.lock()) c->cancel(ErrDeadlineExceeded());
    });
    std::lock_guard<std::mutex> l(child->mu);
    // The child may have ended through its parent between creating the timer and here; in that
    // case the timer is not stored.
    if (!child->err) child->timer = std::move(t);
  }
  return {Context(child), [weak] {
            if (auto c = weak.lock()) c->cancel(ErrCanceled());
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, Now() + d);
}

}  // namespace brivola::base
