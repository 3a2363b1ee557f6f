// Errors are values. An Error is either empty (no error) or shares an immutable
// error object; it may wrap a cause. Callers test an error by kind (Is, As,
// Timeout), never by its text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/printf.h"

namespace brivola::base {

class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  virtual std::string Message() const = 0;
  // The wrapped cause, or none.
  virtual std::shared_ptr<const ErrorImpl> Cause() const { return nullptr; }
  // True for errors that report a time-out (deadline passed).
  virtual bool IsTimeout() const { return false; }
};

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  // The message; "<nil>" for no error.
  std::string Text() const;
  // The wrapped cause (empty when none).
  Error Cause() const;
  // True when this error or any cause is the same error object as target.
  bool Is(const Error& target) const;
  // True when this error or any cause reports a time-out.
  bool Timeout() const;
  // The first error in the chain whose object is a T, or nullptr.
  template <class T>
  const T* As() const {
    for (auto p = impl_; p; p = p->Cause()) {
      if (auto t = dynamic_cast<const T*>(p.get())) return t;
    }
    return nullptr;
  }
  const std::shared_ptr<const ErrorImpl>& impl() const { return impl_; }

  // Identity: the same error object (or both empty).
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// A plain error with this text.
Error NewError(std::string text);
// A plain error with a printf-style text.
Error Errorf(const char* fmt, ...) BRIVOLA_PRINTF(1, 2);
// "<formatted text>: <cause's text>", keeping cause for Is/As/Timeout (Go's %w at the end).
Error Wrapf(const Error& cause, const char* fmt, ...) BRIVOLA_PRINTF(2, 3);
// An error with exactly this text that keeps cause inside.
Error WithCause(std::string text, const Error& cause);

// Sentinel errors shared by the whole program.
const Error& ErrEOF();               // "EOF": the clean end of a stream
const Error& ErrUnexpectedEOF();     // "unexpected EOF": the stream ended inside a unit
const Error& ErrClosed();            // "use of closed network connection"
const Error& ErrTimeout();           // "i/o timeout"; Timeout() is true
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"; Timeout() is true

}  // namespace brivola::base
