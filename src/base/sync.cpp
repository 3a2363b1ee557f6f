/*
 * Implements thread and synchronisation helpers on pthreads and standard mutexes and condition
 * variables: joinable Thread and detached Go, a one-shot Signal, a counting WaitGroup, a Ticker,
 * and Timer callbacks. All timers share one process-wide TimerService. Its thread is started by
 * the first Timer, sleeps until the earliest queue entry is due, and runs that callback with the
 * lock released. Each Timer holds a shared Entry that remembers its queue position, so Stop can
 * remove it directly while it is still pending.
 */
#include "base/sync.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

namespace brivola::base {

// ---- threads ----

namespace {

// The record handed to the new thread; a joinable Thread keeps it inside its Impl, so threadMain
// frees it only when owned.
struct Start {
  std::function<void()> fn;
  bool owned;  // a detached thread frees its own start record
};

void* threadMain(void* arg) {
  auto* s = static_cast<Start*>(arg);
  s->fn();
  if (s->owned) delete s;
  return nullptr;
}

// Starts fn on a new pthread; aborts when the system refuses a thread, since
// every task of the program depends on getting one.
pthread_t startThread(Start* start, size_t stackBytes, bool detached) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackBytes);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid{};
  // start must stay alive while threadMain uses it: owned records free themselves, joinable ones
  // live until Join.
  int rc = pthread_create(&tid, &attr, threadMain, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "fatal: cannot start a thread (error %d)\n", rc);
    std::abort();
  }
  return tid;
}

}  // namespace

struct Thread::Impl {
  pthread_t tid{};
  Start start;
};

// The Start lives inside Impl, which Join frees only after pthread_join returns, so the thread
// never sees a freed record.
Thread::Thread(std::function<void()> fn, size_t stackBytes) : impl_(new Impl) {
  impl_->start.fn = std::move(fn);
  impl_->start.owned = false;
  impl_->tid = startThread(&impl_->start, stackBytes, false);
}

// The moved-from Thread has no Impl, so its Join and destructor do nothing.
Thread::Thread(Thread&& o) noexcept : impl_(o.impl_) { o.impl_ = nullptr; }

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    // Joins the thread this object already runs before taking over o's.
    Join();
    impl_ = o.impl_;
    o.impl_ = nullptr;
  }
  return *this;
}

Thread::~Thread() { Join(); }

// Repeat calls return at once, since the first leaves impl_ null.
void Thread::Join() {
  if (!impl_) return;
  pthread_join(impl_->tid, nullptr);
  delete impl_;
  impl_ = nullptr;
}

// Detached, so the Start is heap-allocated and owned; threadMain deletes it after fn returns.
void Go(std::function<void()> fn, size_t stackBytes) {
  startThread(new Start{std::move(fn), true}, stackBytes, true);
}

// ---- Signal ----

bool Signal::Set() {
  std::lock_guard<std::mutex> l(mu_);
  // Only the first call sets and notifies and returns true; later calls return false.
  if (set_) return false;
  set_ = true;
  cv_.notify_all();
  return true;
}

bool Signal::IsSet() const {
  std::lock_guard<std::mutex> l(mu_);
  return set_;
}

void Signal::Wait() const {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return set_; });
}

// Turned into an absolute time so spurious wakeups cannot stretch the wait.
bool Signal::WaitFor(Duration d) const { return WaitUntil(Now() + d); }

bool Signal::WaitUntil(TimePoint t) const {
  std::unique_lock<std::mutex> l(mu_);
  // True when set before t, false on time-out.
  return cv_.wait_until(l, t, [&] { return set_; });
}

// ---- WaitGroup ----

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> l(mu_);
  count_ += n;
  // Waiters wake once the count reaches zero or below: after Add(2), the second Done wakes them.
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return count_ <= 0; });
}

bool WaitGroup::WaitFor(Duration d) {
  std::unique_lock<std::mutex> l(mu_);
  // False when the count is still positive after d.
  return cv_.wait_for(l, d, [&] { return count_ <= 0; });
}

// ---- Ticker ----

Ticker::Ticker(Duration period) : period_(period), next_(Now() + period) {}

bool Ticker::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  // The predicate is only Stop's flag, so false here means next_ was reached without a Stop.
  if (!cv_.wait_until(l, next_, [&] { return stopped_; })) {
    // Skip ticks nobody waited for rather than firing them in a burst.
    TimePoint now = Now();
    while (next_ <= now) next_ += period_;
    // next_ is now the first tick after now: with period 1s, next_ at 10s and now at 12.5s, it
    // moves to 13s.
    return true;
  }
  // After Stop the predicate already holds, so every later Wait returns false at once.
  return false;
}

void Ticker::Stop() {
  std::lock_guard<std::mutex> l(mu_);
  stopped_ = true;
  cv_.notify_all();
}

// ---- Timer: one shared thread runs every due callback ----

struct Timer::Entry {
  // Moved out when the callback runs or is stopped.
  std::function<void()> fn;
  // Used by Stop only while pending is true, the only time it still points into the queue.
  std::multimap<TimePoint, std::shared_ptr<Entry>>::iterator pos;
  bool pending = false;  // in the queue, not yet started
};

namespace {

struct TimerService {
  std::mutex mu;
  std::condition_variable cv;
  // A multimap, so timers due at the same instant coexist; begin() is always the earliest.
  std::multimap<TimePoint, std::shared_ptr<Timer::Entry>> queue;
  bool started = false;

  void run() {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      if (queue.empty()) {
        // Empty queue: sleeps until a new Timer notifies; a spurious wakeup just loops.
        cv.wait(l);
        continue;
      }
      auto first = queue.begin();
      if (first->first > Now()) {
        // A copy: the entry (and its key) may be stopped and freed while we wait.
        TimePoint when = first->first;
        // A new earlier entry or a spurious wakeup ends the wait early; the loop then re-reads the
        // head.
        cv.wait_until(l, when);
        continue;
      }
      std::shared_ptr<Timer::Entry> e = first->second;
      queue.erase(first);
      // Cleared under the lock, so a Stop from here on finds nothing to remove and returns false.
      e->pending = false;
      std::function<void()> fn = std::move(e->fn);
      l.unlock();
      // Runs unlocked so the callback can create or stop timers without deadlocking on mu; e keeps
      // the entry alive meanwhile.
      fn();
      l.lock();
    }
  }
};

// Lives for the whole process: its thread may still wait while statics are destroyed.
TimerService& timers() {
  static TimerService* s = new TimerService;
  return *s;
}

}  // namespace

Timer::Timer(TimePoint when, std::function<void()> fn) : entry_(std::make_shared<Entry>()) {
  TimerService& s = timers();
  std::lock_guard<std::mutex> l(s.mu);
  // The service thread starts on the first Timer, under the lock so only one is ever started.
  if (!s.started) {
    s.started = true;
    Go([&s] { s.run(); });
  }
  entry_->fn = std::move(fn);
  entry_->pending = true;
  entry_->pos = s.queue.emplace(when, entry_);
  // A new head may be due before the time the service sleeps until, so the service is woken to
  // look again.
  if (entry_->pos == s.queue.begin()) s.cv.notify_one();
}

// The moved-from Timer has a null entry_, so its Stop returns false.
Timer::Timer(Timer&& o) noexcept : entry_(std::move(o.entry_)) {}

Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    // Cancels this object's own timer before taking over o's.
    Stop();
    entry_ = std::move(o.entry_);
  }
  return *this;
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  if (!entry_) return false;
  TimerService& s = timers();
  std::function<void()> dropped;  // destroyed outside the lock
  bool stopped = false;
  {
    std::lock_guard<std::mutex> l(s.mu);
    // Not pending means the callback already ran or is running, or was stopped; Stop then returns
    // false and only drops its reference.
    if (entry_->pending) {
      s.queue.erase(entry_->pos);
      entry_->pending = false;
      dropped = std::move(entry_->fn);
      stopped = true;
    }
  }
  // The service may still hold the Entry while running it; reset drops only this Timer's share.
  entry_.reset();
  return stopped;
}

}  // namespace brivola::base
