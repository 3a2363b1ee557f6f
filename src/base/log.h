// Logf: the printf-style logging function every component takes in its options.
// A default-constructed Logf discards. It is called from many threads at once;
// the sink must be thread-safe and must not call back into the caller.
#pragma once

#include <functional>
#include <string>

#include "base/printf.h"

namespace brivola::base {

class Logf {
 public:
  using Sink = std::function<void(const std::string& line)>;

  Logf() = default;
  explicit Logf(Sink sink) : sink_(std::move(sink)) {}

  void operator()(const char* fmt, ...) const BRIVOLA_PRINTF(2, 3);
  explicit operator bool() const { return static_cast<bool>(sink_); }

 private:
  Sink sink_;
};

}  // namespace brivola::base
