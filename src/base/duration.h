// Durations as text: "90s", "1.5h", "1h30m", "300ms", "-1s", "0".
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace brivola::base {

// Parses a possibly signed sequence of decimal numbers, each with an optional
// fraction and a unit: "ns", "us" (or "µs"), "ms", "s", "m", "h". "0" needs no
// unit. A value beyond about 292 years is an error, not a wrap-around.
std::pair<Duration, Error> ParseDuration(std::string_view text);

// Writes d the way ParseDuration reads it: "1h30m0s", "2s", "1.5s", "300ms",
// "0s"; below one second the largest fitting unit of ms, µs and ns.
std::string FormatDuration(Duration d);

}  // namespace brivola::base
