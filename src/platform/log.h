// The program's log: connect.log in the log folder, one line per entry, each
// starting with the local date and time to the microsecond:
//
//   2026/12/15 08:26:42.123456 system: Linux 6.1.0, ...
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/printf.h"

namespace brivola::platform {

using WallClock = std::chrono::system_clock;

struct LoggerOptions {
  std::string dir;                         // the log folder; empty: LogDir()
  std::function<WallClock::time_point()> now;  // the clock; empty: the system's
  // Whether the process's standard error and the standard logger are pointed
  // at the file too (the program does this; tests of the file alone do not).
  bool takeStderr = true;
};

// Opens the log: creates the folder with its parents (0700), moves a
// connect.log larger than 4 MiB to connect.log.old (replacing an earlier one),
// opens connect.log for appending (0600), makes it the process's standard
// error and the standard logger's destination, and returns a thread-safe
// logger writing each entry with one write. Should any of that fail, the
// logger writes to the standard error the process started with.
base::Logf newLogger();
base::Logf newLogger(const LoggerOptions& opts);

inline constexpr uint64_t kMaxLogSize = 4194304;  // a larger log is set aside at start

// "YYYY/MM/DD HH:MM:SS.micro message\n" (without ".micro" when micro is false)
// in local time; the line break is added only when message lacks one.
std::string FormatLogLine(WallClock::time_point t, std::string_view message, bool micro);

// The process-wide standard logger: lines carry the time to the second only.
// It writes to standard error until newLogger points it at the log file.
void StdLog(const char* fmt, ...) BRIVOLA_PRINTF(1, 2);
// The same as a Logf, for components that take one.
base::Logf StdLogger();

}  // namespace brivola::platform
