// Monotonic time used for every deadline and timer.
#pragma once

#include <chrono>

namespace brivola::base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// The zero time: "no deadline".
inline constexpr TimePoint kNoDeadline{};

inline TimePoint Now() { return Clock::now(); }

}  // namespace brivola::base
