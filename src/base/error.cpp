/*
 * Implements Error on top of two immutable ErrorImpl kinds: a plain text error that may report a
 * time-out, and a wrapper holding a text and a shared pointer to its cause. Is, Timeout and As
 * walk the same chain through Cause() until it ends in null, so a wrapped sentinel is still found
 * by identity. Wrapf builds its text by appending the cause's text and keeps the cause's object,
 * while WithCause keeps the given text unchanged. Sentinels are created once and matched by
 * pointer, never by message.
 */
#include "base/error.h"

#include <cstdarg>

namespace brivola::base {
namespace {

class TextError : public ErrorImpl {
 public:
  // timeout_ is fixed at construction. In this file only the sentinels for time-out and deadline
  // set it true; NewError always passes false.
  TextError(std::string text, bool timeout) : text_(std::move(text)), timeout_(timeout) {}
  std::string Message() const override { return text_; }
  bool IsTimeout() const override { return timeout_; }

 private:
  std::string text_;
  bool timeout_;
};

// A WrappedError never reports a time-out itself; Timeout() finds one by walking on to cause_.
class WrappedError : public ErrorImpl {
 public:
  WrappedError(std::string text, std::shared_ptr<const ErrorImpl> cause)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  std::shared_ptr<const ErrorImpl> Cause() const override { return cause_; }

 private:
  std::string text_;
  std::shared_ptr<const ErrorImpl> cause_;
};

// Each call makes a distinct object, so each sentinel function calls it once and keeps the result.
// Two objects with the same text would not satisfy Is.
Error sentinel(const char* text, bool timeout) {
  return Error(std::make_shared<TextError>(text, timeout));
}

}  // namespace

std::string Error::Text() const { return impl_ ? impl_->Message() : "<nil>"; }

Error Error::Cause() const { return impl_ ? Error(impl_->Cause()) : Error(); }

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error, because the loop below stops at a null pointer
  // and never compares one.
  if (!target.impl_) return !impl_;
  // The comparison is by shared pointer identity, so a NewError whose text equals a sentinel's
  // does not match it.
  for (auto p = impl_; p; p = p->Cause()) {
    if (p == target.impl_) return true;
  }
  return false;
}

bool Error::Timeout() const {
  for (auto p = impl_; p; p = p->Cause()) {
    if (p->IsTimeout()) return true;
  }
  return false;
}

Error NewError(std::string text) { return Error(std::make_shared<TextError>(std::move(text), false)); }

Error Errorf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = Vsprintf(fmt, ap);
  va_end(ap);
  return NewError(std::move(s));
}

// Example: Wrapf(ErrTimeout(), "read %s", "x") gives the text "read x: i/o timeout" and keeps
// ErrTimeout's object as the cause.
Error Wrapf(const Error& cause, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = Vsprintf(fmt, ap);
  va_end(ap);
  s += ": ";
  s += cause.Text();
  return WithCause(std::move(s), cause);
}

Error WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<WrappedError>(std::move(text), cause.impl()));
}

// Sentinels live for the whole process (never destroyed, so threads still
// running at exit can use them).
const Error& ErrEOF() {
  static const Error* e = new Error(sentinel("EOF", false));
  return *e;
}
const Error& ErrUnexpectedEOF() {
  static const Error* e = new Error(sentinel("unexpected EOF", false));
  return *e;
}
const Error& ErrClosed() {
  static const Error* e = new Error(sentinel("use of closed network connection", false));
  return *e;
}
const Error& ErrTimeout() {
  static const Error* e = new Error(sentinel("i/o timeout", true));
  return *e;
}
const Error& ErrCanceled() {
  static const Error* e = new Error(sentinel("context canceled", false));
  return *e;
}
const Error& ErrDeadlineExceeded() {
  static const Error* e = new Error(sentinel("context deadline exceeded", true));
  return *e;
}

}  // namespace brivola::base
