/*
 * Writes timestamped log lines to connect.log or, failing that, to standard error. openLogFile
 * prepares the folder, sets an oversized log aside and opens the file into a shared Destination.
 * newLogger wraps that Destination in a Logf that stamps microseconds. StdLog and StdLogger look
 * up the process-wide destination at each write and stamp seconds only. Destinations are held by
 * shared_ptr, so a file stays open while any logger or the standard-logger slot still holds it.
 */
#include "platform/log.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/fs.h"
#include "platform/platform.h"

namespace brivola::platform {

namespace {

// Where log lines go: an open file (closed with the last user) or the
// process's standard error. One lock per destination keeps entries whole and
// in order.
struct Destination {
  // Defaults to descriptor 2 and not owned, so the fallback destination does not close standard
  // error when destroyed.
  int fd = 2;
  bool owned = false;
  std::mutex mu;

  ~Destination() {
    if (owned) CloseFD(fd);
  }
  void Write(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    (void)WriteFD(fd, line);  // nowhere left to report a failed log write
  }
};

std::mutex stdMu;
std::shared_ptr<Destination> stdDest;  // nullptr: standard error

// There is one process-wide fallback. It writes to descriptor 2 at each call, so it follows any
// later RedirectStderr.
std::shared_ptr<Destination> standardError() {
  static const auto dest = std::make_shared<Destination>();
  return dest;
}

// Copies the pointer under stdMu, so the write runs outside that lock and the destination stays
// alive even if it is replaced meanwhile.
std::shared_ptr<Destination> currentStdDest() {
  std::lock_guard<std::mutex> lock(stdMu);
  return stdDest ? stdDest : standardError();
}

std::shared_ptr<Destination> openLogFile(const std::string& dir, bool takeStderr) {
  if (MkdirAll(dir)) return nullptr;
  std::string path = JoinPath(dir, "connect.log");
  // Only a size strictly above kMaxLogSize rotates; a log of exactly 4194304 bytes is appended to.
  if (auto size = FileSize(path); size && *size > kMaxLogSize) {
    (void)RenameReplace(path, path + ".old");  // a failed rename leaves the log growing
  }
  auto [fd, err] = OpenAppend(path);
  if (err) return nullptr;
  auto dest = std::make_shared<Destination>();
  dest->fd = fd;
  dest->owned = true;
  // stdDest keeps a second reference, so the file stays open after the returned logger is dropped.
  if (takeStderr) {
    (void)RedirectStderr(fd);  // without it, standard error stays where it was
    std::lock_guard<std::mutex> lock(stdMu);
    stdDest = dest;
  }
  return dest;
}

}  // namespace

std::string FormatLogLine(WallClock::time_point t, std::string_view message, bool micro) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // For a time of 23:59:59.999999, secs floors to 23:59:59 and us is 999999, printed as ".999999".
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  std::tm tm{};
  // If conversion fails, the fields are zeroed rather than left partly set.
  if (!LocalTime(WallClock::to_time_t(secs), &tm)) tm = std::tm{};
  char head[48];
  if (micro) {
    std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d.%06d ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(us));
  } else {
    std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  std::string line = head;
  line += message;
  // Only a trailing break is ensured and inner breaks are kept, so "two\nlines" stays one entry
  // over two lines.
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

base::Logf newLogger() { return newLogger(LoggerOptions{}); }

base::Logf newLogger(const LoggerOptions& opts) {
  std::string dir = opts.dir.empty() ? LogDir() : opts.dir;
  auto dest = openLogFile(dir, opts.takeStderr);
  // Falls back without reporting, so the caller still gets a logger it can write to.
  if (!dest) dest = standardError();
  // Tests pass a fixed clock here to get predictable stamps.
  auto now = opts.now ? opts.now : [] { return WallClock::now(); };
  return base::Logf([dest, now](const std::string& message) { dest->Write(FormatLogLine(now(), message, true)); });
}

void StdLog(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string message = base::Vsprintf(fmt, ap);
  va_end(ap);
  currentStdDest()->Write(FormatLogLine(WallClock::now(), message, false));
}

base::Logf StdLogger() {
  return base::Logf([](const std::string& message) {
    currentStdDest()->Write(FormatLogLine(WallClock::now(), message, false));
  });
}

}  // namespace brivola::platform
