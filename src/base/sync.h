// Small concurrency toolkit: threads with a modest stack, one-shot signals,
// wait groups, tickers and one-shot timers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"

namespace brivola::base {

// A joinable thread with a modest stack (256 KiB), so thousands of flows fit.
class Thread {
 public:
  Thread() = default;
  explicit Thread(std::function<void()> fn, size_t stackBytes = 256 * 1024);
  Thread(Thread&& o) noexcept;
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();  // joins if still joinable

  bool Joinable() const { return impl_ != nullptr; }
  void Join();

 private:
  struct Impl;
  Impl* impl_ = nullptr;
};

// Starts fn on a detached thread with a modest stack.
void Go(std::function<void()> fn, size_t stackBytes = 256 * 1024);

// A one-shot signal: starts unset, is set at most once, and wakes every waiter.
class Signal {
 public:
  // Sets the signal; true if this call set it, false if it was already set.
  bool Set();
  bool IsSet() const;
  void Wait() const;
  bool WaitFor(Duration d) const;  // true when set
  bool WaitUntil(TimePoint t) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// Counts outstanding work; Wait blocks until the count is zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  bool WaitFor(Duration d);  // true when the count reached zero

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;
};

// Ticks every period. Wait blocks until the next tick (true) or Stop (false).
// Ticks missed while nobody waited are not queued up: the next Wait returns at
// the following period boundary.
class Ticker {
 public:
  explicit Ticker(Duration period);
  bool Wait();
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Duration period_;
  TimePoint next_;
  bool stopped_ = false;
};

// A one-shot timer: runs fn on the shared timer thread at the given time unless
// stopped first. fn must be short and must not block (wake a waiter, broadcast
// a condition variable). Destroying the Timer stops it.
class Timer {
 public:
  Timer() = default;
  Timer(TimePoint when, std::function<void()> fn);
  Timer(Duration after, std::function<void()> fn) : Timer(Now() + after, std::move(fn)) {}
  Timer(Timer&& o) noexcept;
  Timer& operator=(Timer&& o) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // Cancels the timer; true if this stopped fn from running.
  bool Stop();

  struct Entry;  // internal to the shared timer thread

 private:
  std::shared_ptr<Entry> entry_;
};

}  // namespace brivola::base
