// End-to-end: runs the built program and looks at its exit status, output and log.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/test_support.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace brivola::main {
namespace {

using namespace std::chrono_literals;
using platform::testing::EnvGuard;
using platform::testing::PathFromUTF8;
using platform::testing::ScratchDir;

// Log lines begin with a date and a microsecond time, then one space; group 1 captures the message
// after that stamp, which LogMessages and the standard-error test compare.
const std::regex kStampedLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (.*))");

// A file that cannot be opened gives an empty string rather than an error, so a missing output
// file shows up as empty text in Result.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts from the program path in the BRIVOLA_CONNECT_EXE macro.
std::string programPath() {
  std::string p = BRIVOLA_CONNECT_EXE;
#ifdef _WIN32
  // Built on Linux and run under wine, whose drive Z: is the Linux root.
  if (!p.empty() && p[0] == '/') {
    for (auto& c : p) {
      if (c == '/') c = '\\';
    }
    // For example "/out/brivola-connect.exe" becomes "Z:\out\brivola-connect.exe".
    p = "Z:" + p;
  }
#endif
  return p;
}

// The outcome of one Wait: status means something only when exited is true.
struct Result {
  bool exited = false;  // false: still running at the time limit, and killed
  // Stays -1 when the program was killed or, on POSIX, ended by any signal.
  int status = -1;
  std::string out, err;
  // Measured from the Program constructor to the end of waiting, before the output files are read.
  std::chrono::steady_clock::duration took{};
};

// A started copy of the program, its standard output and error going to files.
class Program {
 public:
  // Both output files are created or truncated before the start, so each run in the same folder
  // replaces the previous run's output.
  Program(const std::vector<std::string>& args, const std::filesystem::path& dir)
      : outPath_(dir / "stdout.txt"), errPath_(dir / "stderr.txt") {
    start_ = std::chrono::steady_clock::now();
#ifdef _WIN32
    // The handles are inheritable and CreateProcessW passes TRUE for inheritance, so the child
    // writes straight into the two files.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileW(outPath_.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE err = CreateFileW(errPath_.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    std::wstring cmd = L"\"" + platform::WideFromUTF8(programPath()) + L"\"";
    for (auto& a : args) cmd += L" \"" + platform::WideFromUTF8(a) + L"\"";  // no quotes inside our arguments
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    // A null standard input means the program can never block reading the test's console.
    si.hStdInput = nullptr;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    started_ = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    // The parent's copies are closed at once; the child keeps its own inherited handles.
    CloseHandle(out);
    CloseHandle(err);
    if (started_) {
      // Only the process handle is needed, for Wait; the thread handle is closed here.
      CloseHandle(pi.hThread);
      process_ = pi.hProcess;
    }
#else
    // The argv pointers point into all, and both are built before fork, so the child only calls
    // dup2, open, execv and _exit.
    std::string path = programPath();
    std::vector<std::string> all = {path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // O_CLOEXEC keeps these descriptors out of the program; dup2 onto 1 and 2 makes copies without
    // that flag, so only the standard descriptors survive exec.
    int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out, 1);
      dup2(err, 2);
      // Standard input is /dev/null so the program never waits on the test's input.
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      execv(path.c_str(), argv.data());
      // Reached only if execv fails; _exit skips the copied process's exit handlers and test
      // framework teardown.
      _exit(127);
    }
    close(out);
    close(err);
    // fork returns -1 on failure, which leaves Started() false.
    started_ = pid_ > 0;
#endif
  }

  // A program still running is killed at once: Wait with a zero limit finds it alive, passes the
  // deadline and kills it, so no child outlives its test.
  ~Program() {
    if (started_) Wait(0s);
  }

  bool Started() const { return started_; }

#ifndef _WIN32
  pid_t Pid() const { return pid_; }
  void Terminate() { kill(pid_, SIGTERM); }
#endif

  // Waits up to limit for the program to end; kills it after that.
  Result Wait(std::chrono::steady_clock::duration limit) {
    Result r;
#ifdef _WIN32
    // The limit is passed in milliseconds; on a timeout exited stays false and status stays -1.
    DWORD ms = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    if (WaitForSingleObject(process_, ms) == WAIT_OBJECT_0) {
      DWORD code = 0;
      GetExitCodeProcess(process_, &code);
      r.exited = true;
      r.status = static_cast<int>(code);
    } else {
      TerminateProcess(process_, 1);
      WaitForSingleObject(process_, 10000);
    }
    CloseHandle(process_);
#else
    // Polls with WNOHANG every 10 ms so the limit can be kept; after the deadline SIGKILL and a
    // blocking waitpid reap the child.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t p = waitpid(pid_, &st, WNOHANG);
      if (p == pid_) {
        // A child ended by a signal, including the SIGKILL below, reports exited false and status
        // -1.
        r.exited = WIFEXITED(st);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
#endif
    // Cleared so the destructor does not wait again; on Windows the process handle is already
    // closed at this point.
    started_ = false;
    r.took = std::chrono::steady_clock::now() - start_;
    // The files are read only after the program has ended, so they hold all its output.
    r.out = readFile(outPath_);
    r.err = readFile(errPath_);
    return r;
  }

 private:
  std::filesystem::path outPath_, errPath_;
  std::chrono::steady_clock::time_point start_;
  bool started_ = false;
#ifdef _WIN32
  HANDLE process_ = nullptr;
#else
  pid_t pid_ = -1;
#endif
};

// Each test gets its own folders: the program's log and configuration go there.
class ProgramTest : public ::testing::Test {
 protected:
  // Points each platform's per-user state and configuration folders into the scratch home, so the
  // log lands at LogPath() and no real user folder is used.
  void SetUp() override {
#ifdef _WIN32
    env_.Set("LocalAppData", JoinState());
    env_.Set("AppData", platform::JoinPath(home_.str(), "config"));
#else
    env_.Set("XDG_STATE_HOME", JoinState());
    env_.Set("XDG_CONFIG_HOME", platform::JoinPath(home_.str(), "config"));
#endif
  }
  // The state folder name and the home name both contain non-ASCII UTF-8 bytes, so every run
  // exercises such paths.
  std::string JoinState() const { return platform::JoinPath(home_.str(), "st\xC3\xA4te"); }
  std::filesystem::path LogPath() const {
    return PathFromUTF8(platform::JoinPath(platform::JoinPath(JoinState(), "Brivola"), "connect.log"));
  }
  // Starts one program with its output files in io_, waits up to limit and fails the test if it
  // could not start.
  Result Run(const std::vector<std::string>& args, std::chrono::seconds limit = 30s) {
    Program p(args, io_.path());
    EXPECT_TRUE(p.Started());
    return p.Wait(limit);
  }
  // Returns the messages of the log with their stamps removed; a line without a stamp fails the
  // test and is skipped, and a missing log gives no messages.
  std::vector<std::string> LogMessages() const {
    std::vector<std::string> messages;
    std::istringstream in(readFile(LogPath()));
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_match(line, m, kStampedLine)) {
        ADD_FAILURE() << "log line without a time stamp: " << line;
        continue;
      }
      messages.push_back(m[1]);
    }
    return messages;
  }

  ScratchDir home_{"brivola-home-\xC3\xBC"};
  ScratchDir io_{"brivola-io"};
  EnvGuard env_;
};

// Both the single- and double-dash forms print the version, even with other flags before and after
// it.
TEST_F(ProgramTest, VersionPrintsOnlyTheVersion) {
  for (auto args : {std::vector<std::string>{"-version"},
                    std::vector<std::string>{"-no-window", "--version", "-quit-after", "1h"}}) {
    Result r = Run(args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0.1.6\n");
    EXPECT_EQ(r.err, "");
    // No state folder means the version path exits before the log is ever opened.
    EXPECT_FALSE(std::filesystem::exists(PathFromUTF8(JoinState())));
  }
}

// Help exits 0 and bad flags exit 2; in every case standard error starts with any error line, then
// the usage text.
TEST_F(ProgramTest, HelpAndBadOptionsShowUsage) {
  const std::string usageStart = "Usage of brivola-connect:\n  -socks string\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errStart;
  } cases[] = {
      {{"-h"}, 0, usageStart},
      {{"--help"}, 0, usageStart},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n" + usageStart},
      {{"-quit-after", "soon"}, 2, "invalid value \"soon\" for flag -quit-after: invalid duration \"soon\"\n" + usageStart},
      {{"-no-window=maybe"}, 2, "invalid boolean value \"maybe\" for -no-window\n" + usageStart},
  };
  for (auto& c : cases) {
    Result r = Run(c.args);
    ASSERT_TRUE(r.exited) << c.args[0];
    EXPECT_EQ(r.status, c.status) << c.args[0];
    // Only the beginning of standard error is compared exactly; the rest of the usage is checked
    // through the -version entry alone.
    EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << c.args[0];
    EXPECT_NE(r.err.find("  -version\n    \tprint the version and exit\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(PathFromUTF8(JoinState()))) << c.args[0];
  }
}

// With a 2 s limit the log must hold exactly three messages: the start line, the system line and
// exit.
TEST_F(ProgramTest, QuitAfterEndsTheProgramAndLogsExit) {
  Result r = Run({"-quit-after", "2s", "-no-window"});
  ASSERT_TRUE(r.exited) << "still running after 30 s";
  EXPECT_EQ(r.status, 0);
  // A run shorter than 2 s would mean the program left before -quit-after ran out.
  EXPECT_GE(r.took, 2s);
  auto messages = LogMessages();
  ASSERT_EQ(messages.size(), 3u) << readFile(LogPath());
#ifdef _WIN32
  EXPECT_TRUE(std::regex_match(messages[0], std::regex(R"(Brivola Connect 0\.1\.6 starting \(windows/amd64, elevated=(true|false)\))")))
      << messages[0];
  EXPECT_TRUE(std::regex_match(messages[1], std::regex(R"(system: Windows \d+\.\d+ build \d+, .*)"))) << messages[1];
#else
  EXPECT_TRUE(std::regex_match(messages[0], std::regex(R"(Brivola Connect 0\.1\.6 starting \(linux/[a-z0-9]+, elevated=(true|false)\))")))
      << messages[0];
  EXPECT_TRUE(std::regex_match(messages[1], std::regex(R"(system: Linux \S+, .+)"))) << messages[1];
#endif
  EXPECT_EQ(messages[2], "exit");

  // A second run appends to the same log.
  r = Run({"-quit-after=1s", "-no-window"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  messages = LogMessages();
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[5], "exit");
}

// The state home is a plain file, so no log folder can be created there; the program must still
// run and write the same stamped messages to standard error.
TEST_F(ProgramTest, RunsWithoutAUsableLogFolderLoggingToStandardError) {
  std::string blocker = platform::JoinPath(home_.str(), "file");
  std::ofstream(PathFromUTF8(blocker)) << "not a folder";
#ifdef _WIN32
  env_.Set("LocalAppData", blocker);
#else
  env_.Set("XDG_STATE_HOME", blocker);
#endif
  Result r = Run({"-quit-after", "1s", "-no-window"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  std::istringstream in(r.err);
  std::vector<std::string> messages;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    // Every line on standard error must carry a stamp, or the test stops.
    ASSERT_TRUE(std::regex_match(line, m, kStampedLine)) << line;
    messages.push_back(m[1]);
  }
  ASSERT_EQ(messages.size(), 3u) << r.err;
  EXPECT_EQ(messages[2], "exit");
}

#ifndef _WIN32
// SIGTERM is sent only after the program has installed its handler; before that the default action
// would kill it and exited would be false.
TEST_F(ProgramTest, InterruptEndsTheProgramAndLogsExit) {
  Program p({"-no-window"}, io_.path());
  ASSERT_TRUE(p.Started());
  // Interrupt it once it catches SIGTERM, as the kernel reports.
  bool catching = false;
  // Up to 1000 checks 10 ms apart, about 10 s in all.
  for (int i = 0; i < 1000 && !catching; i++) {
    std::ifstream status("/proc/" + std::to_string(p.Pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      // SigCgt is a hex mask of caught signals with signal n at bit n-1, so SIGTERM (15) is bit
      // 14.
      if (line.rfind("SigCgt:", 0) == 0) catching = (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    }
    if (!catching) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(catching);
  p.Terminate();
  Result r = p.Wait(30s);
  ASSERT_TRUE(r.exited);
  // Exit status 0 after SIGTERM shows it is handled as a normal shutdown that still logs exit.
  EXPECT_EQ(r.status, 0);
  auto messages = LogMessages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2], "exit");
}
#endif

}  // namespace
}  // namespace brivola::main
