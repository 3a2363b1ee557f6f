/*
 * Tests the log: exact line formatting under a forced UTC zone, creation and rotation of
 * connect.log, whole lines under concurrent writers, and the fallback to standard error. Further
 * tests cover the takeover of standard error and the standard logger, and folder names outside
 * ASCII. Most tests build options with optionsFor, which leaves the process's standard error
 * alone. The two tests that deal with standard error redirect descriptor 2 themselves and put it
 * back before asserting.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/test_support.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace brivola::platform {
namespace {

using namespace std::chrono_literals;
using testing::PathFromUTF8;
using testing::ScratchDir;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::filesystem::path& p, size_t size, char fill) {
  std::ofstream out(p, std::ios::binary);
  out << std::string(size, fill);
}

// Local time is UTC for the duration of a test.
class UTC {
 public:
  // Saves TZ, which may be unset, before forcing UTC, so the destructor can restore the exact
  // prior state.
  UTC() {
    saved_ = testing::GetEnv("TZ");
    setTZ("UTC0");
  }
  ~UTC() {
    if (saved_) {
      setTZ(*saved_);
    } else {
      testing::SetEnv("TZ", std::nullopt);
      tzsetAll();
    }
  }

 private:
  static void tzsetAll() {
#ifdef _WIN32
    _tzset();
#else
    tzset();
#endif
  }
  // On Windows, the C runtime's environment is also set with _putenv_s before _tzset reads it.
  static void setTZ(const std::string& v) {
#ifdef _WIN32
    _putenv_s("TZ", v.c_str());
#endif
    testing::SetEnv("TZ", v);
    tzsetAll();
  }
  std::optional<std::string> saved_;
};

// 2026-12-15 08:26:42.000123 UTC
WallClock::time_point fixedTime() {
  // Seconds plus microseconds are converted to the clock's own duration, so the fraction prints as
  // ".000123".
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(1797323202s + 123us));
}

LoggerOptions optionsFor(const ScratchDir& dir) {
  LoggerOptions o;
  o.dir = dir.str();
  // Keeps tests from redirecting the test runner's standard error or replacing the standard
  // logger's destination.
  o.takeStderr = false;
  return o;
}

TEST(LogLineTest, DateTimeToTheMicrosecondThenMessage) {
  UTC utc;
  struct Case {
    std::string message;
    bool micro;
    std::string want;
  } cases[] = {
      {"exit", true, "2026/12/15 08:26:42.000123 exit\n"},
      {"exit\n", true, "2026/12/15 08:26:42.000123 exit\n"},
      {"", true, "2026/12/15 08:26:42.000123 \n"},
      {"two\nlines", true, "2026/12/15 08:26:42.000123 two\nlines\n"},
      {"window: shown", false, "2026/12/15 08:26:42 window: shown\n"},
  };
  // The cases show that the break is added only when missing, that an empty message still gets the
  // stamp and a space, and that micro=false drops the fraction.
  for (auto& c : cases) EXPECT_EQ(FormatLogLine(fixedTime(), c.message, c.micro), c.want);
  // 86399 s plus 999999 µs is the last microsecond of the first day; the fraction must not round
  // up into the next second.
  EXPECT_EQ(FormatLogLine(WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(86399s + 999999us)),
                          "m", true),
            "1970/01/01 23:59:59.999999 m\n");
}

TEST(NewLoggerTest, WritesTimedLinesIntoConnectLog) {
  UTC utc;
  ScratchDir dir;
  auto opts = optionsFor(dir);
  // Two levels that don't exist yet, so newLogger must create the parents too.
  std::string logDir = JoinPath(JoinPath(dir.str(), "deeper"), "Brivola");
  opts.dir = logDir;
  // With a fixed clock, both lines carry identical, predictable stamps.
  opts.now = fixedTime;
  auto logf = newLogger(opts);
  ASSERT_TRUE(logf);
  // Logf takes printf-style arguments.
  logf("Brivola Connect %s starting (%s/%s, elevated=%s)", "0.1.6", "linux", "amd64", "false");
  logf("exit");
  EXPECT_EQ(readFile(PathFromUTF8(JoinPath(logDir, "connect.log"))),
            "2026/12/15 08:26:42.000123 Brivola Connect 0.1.6 starting (linux/amd64, elevated=false)\n"
            "2026/12/15 08:26:42.000123 exit\n");
}

TEST(NewLoggerTest, RotatesOnlyALogLargerThanFourMiB) {
  // Exactly one new stamped line must follow whatever part of the old log is kept.
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} hello\n)");
  struct Case {
    const char* name;
    size_t existing;  // 0: no connect.log yet
    bool oldExists;
    size_t wantOldSize;  // 0: connect.log.old absent (or, with oldExists, untouched)
    // Bytes of the old 'a' content expected at the front of connect.log; 0 means the log was moved
    // away or never existed.
    size_t wantKeptPrefix;
  } cases[] = {
      {"no log yet", 0, false, 0, 0},
      {"small log is appended to", 1000, true, 0, 1000},
      {"exactly 4 MiB stays", 4194304, false, 0, 4194304},
      {"exactly 4 MiB stays beside an old one", 4194304, true, 0, 4194304},
      {"one byte more is set aside", 4194305, false, 4194305, 0},
      {"and replaces an earlier old log", 4194305, true, 4194305, 0},
  };
  for (auto& c : cases) {
    ScratchDir dir;
    auto logPath = dir.path() / "connect.log";
    auto oldPath = dir.path() / "connect.log.old";
    // existing 0 creates no file at all, which differs from an empty one.
    if (c.existing) writeFile(logPath, c.existing, 'a');
    if (c.oldExists) writeFile(oldPath, 10, 'o');
    {
      // The logger is dropped at the closing brace, closing connect.log before it is read.
      auto logf = newLogger(optionsFor(dir));
      logf("hello");
    }
    std::string log = readFile(logPath);
    ASSERT_GE(log.size(), c.wantKeptPrefix) << c.name;
    EXPECT_EQ(log.substr(0, c.wantKeptPrefix), std::string(c.wantKeptPrefix, 'a')) << c.name;
    // With wantKeptPrefix 4194304, the first 4194304 bytes must be the old ones and the rest a
    // single "hello" line.
    EXPECT_TRUE(std::regex_match(log.substr(c.wantKeptPrefix), line)) << c.name << ": " << log.substr(c.wantKeptPrefix);
    // Three outcomes for connect.log.old: it holds the rotated log, it is the untouched earlier
    // file, or it never appears.
    if (c.wantOldSize) {
      EXPECT_EQ(readFile(oldPath), std::string(c.wantOldSize, 'a')) << c.name;
    } else if (c.oldExists) {
      EXPECT_EQ(readFile(oldPath), std::string(10, 'o')) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(oldPath)) << c.name;
    }
  }
}

TEST(NewLoggerTest, ManyThreadsWriteWholeLines) {
  ScratchDir dir;
  auto logf = newLogger(optionsFor(dir));
  // 8 threads × 200 = 1600 lines of about 150 bytes each; any interleaving would break a line's
  // pattern or the count.
  const int threads = 8, perThread = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&logf, t] {
      for (int i = 0; i < perThread; i++) logf("worker %d line %d %s", t, i, std::string(100, 'x').c_str());
    });
  }
  for (auto& t : ts) t.join();
  std::istringstream in(readFile(dir.path() / "connect.log"));
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} worker \d line \d+ x{100})");
  int count = 0;
  // getline splits on '\n', so a torn or mixed write shows up as a line failing the pattern.
  for (std::string l; std::getline(in, l); count++) ASSERT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_EQ(count, threads * perThread);
}

// With no usable log folder or file, the logger writes to standard error.
TEST(NewLoggerTest, FallsBackToStandardErrorWithoutALogFile) {
  ScratchDir dir;
  // A plain file named "file" sits where the first case needs a folder, so MkdirAll fails with
  // ENOTDIR.
  writeFile(dir.path() / "file", 1, 'f');
  // In the second case MkdirAll succeeds. FileSize ignores the folder because it is not a regular
  // file, so nothing is renamed, and opening it for writing fails.
  std::filesystem::create_directories(dir.path() / "blocked" / "connect.log");  // a folder in the file's place
  struct Case {
    const char* name;
    std::string logDir;
  } cases[] = {
      {"folder cannot be made", JoinPath(JoinPath(dir.str(), "file"), "Brivola")},
      {"file cannot be opened", JoinPath(dir.str(), "blocked")},
  };
  for (auto& c : cases) {
    std::string errPath = JoinPath(dir.str(), "stderr.txt");
    std::filesystem::remove(PathFromUTF8(errPath));
    // Descriptor 2 is pointed at a scratch file so the fallback output can be read; the original
    // is saved with dup for restoring.
    auto [errFd, err] = OpenAppend(errPath);
    ASSERT_FALSE(err) << err.Text();
#ifdef _WIN32
    int saved = _dup(2);
    _dup2(errFd, 2);
#else
    int saved = dup(2);
    dup2(errFd, 2);
#endif
    LoggerOptions opts;
    opts.dir = c.logDir;
    // takeStderr false keeps newLogger from redirecting the descriptor this test just replaced.
    opts.takeStderr = false;
    auto logf = newLogger(opts);
    logf("still running");
#ifdef _WIN32
    // Descriptor 2 is restored before any assertion, so failure messages reach the real standard
    // error.
    _dup2(saved, 2);
    _close(saved);
#else
    dup2(saved, 2);
    close(saved);
#endif
    CloseFD(errFd);
    ASSERT_TRUE(logf) << c.name;
    EXPECT_TRUE(std::regex_match(readFile(PathFromUTF8(errPath)),
                                 std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} still running\n)")))
        << c.name;
  }
}

// The program's own logger also takes over standard error and the standard
// logger; this test puts standard error back afterwards.
TEST(NewLoggerTest, TakesOverStandardErrorAndTheStandardLogger) {
  ScratchDir dir;
  // Flushes stdio first, so text buffered for the old standard error doesn't end up in the log.
  std::fflush(stderr);
#ifdef _WIN32
  HANDLE savedHandle = GetStdHandle(STD_ERROR_HANDLE);
  int saved = _dup(2);
#else
  int saved = dup(2);
#endif
  LoggerOptions opts;
  opts.dir = dir.str();
  // takeStderr keeps its default of true here.
  auto logf = newLogger(opts);
  logf("first");
  // Goes through stdio and descriptor 2, which now points at connect.log.
  std::fputs("written to stderr\n", stderr);
  std::fflush(stderr);
  StdLog("window: %s", "shown");
  // StdLogger's result is called directly as a Logf with printf-style arguments.
  StdLogger()("window: %d", 2);
#ifdef _WIN32
  _dup2(saved, 2);
  _close(saved);
  // The saved Windows standard-error handle is restored as well as descriptor 2.
  SetStdHandle(STD_ERROR_HANDLE, savedHandle);
#else
  dup2(saved, 2);
  close(saved);
#endif
  std::istringstream in(readFile(dir.path() / "connect.log"));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Four lines in call order: the logger's microsecond stamp, the raw stderr text, then two
  // seconds-only stamps from the standard logger.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} first)"))) << lines[0];
  EXPECT_EQ(lines[1], "written to stderr");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} window: shown)"))) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} window: 2)"))) << lines[3];
}

TEST(NewLoggerTest, FolderNamesBeyondASCII) {
  // Both the scratch folder and the log folder below it have names with bytes outside ASCII.
  // PathFromUTF8 turns the UTF-8 string into a filesystem path for reading.
  ScratchDir dir("brivola-\xC3\xBC-test");
  auto opts = optionsFor(dir);
  opts.dir = JoinPath(dir.str(), "J\xC3\xBCrgen \xE6\x97\xA5\xE6\x9C\xAC");
  newLogger(opts)("hello");
  EXPECT_NE(readFile(PathFromUTF8(JoinPath(opts.dir, "connect.log"))).find(" hello\n"), std::string::npos);
}

}  // namespace
}  // namespace brivola::platform
