/*
 * Formats printf-style text into std::string: first into a 256-byte stack buffer and, only when
 * the result does not fit, again into a string of the exact length.
 */
#include "base/printf.h"

#include <cstdio>
#include <vector>

namespace brivola::base {

std::string Vsprintf(const char* fmt, va_list ap) {
  char small[256];
  va_list ap2;
  // ap is copied for each pass because a va_list cannot be reused once vsnprintf has consumed it.
  va_copy(ap2, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, ap2);
  va_end(ap2);
  // A format error returns the format text itself.
  if (n < 0) return std::string(fmt);
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  va_copy(ap2, ap);
  std::vsnprintf(out.data(), out.size(), fmt, ap2);
  va_end(ap2);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = Vsprintf(fmt, ap);
  va_end(ap);
  return s;
}

}  // namespace brivola::base
