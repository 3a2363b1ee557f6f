// Context: cancellation with an optional deadline. Derived contexts end when
// their parent ends. Cheap to copy (shared state).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace brivola::base {

struct ContextState;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // A context that never ends.
  static Context Background();

  // The reason it ended (ErrCanceled or ErrDeadlineExceeded), or no error.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<TimePoint> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or d has passed; true when it has ended.
  bool WaitFor(Duration d) const;
  bool WaitUntil(TimePoint t) const;

  // Arranges for fn to run, on a thread of its own, once the context ends (at
  // once if it already has). The returned function cancels the arrangement and
  // reports whether it stopped fn from being started.
  std::function<bool()> AfterFunc(std::function<void()> fn) const;

  std::shared_ptr<ContextState> state() const { return state_; }

 private:
  explicit Context(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, TimePoint);
  std::shared_ptr<ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);

}  // namespace brivola::base
