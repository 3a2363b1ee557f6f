/*
 * Tests the platform services, split by operating system, with a few shared tests at the end. The
 * folder tests set or unset environment variables per case through EnvGuard and check ConfigDir
 * and LogDir together. The interrupt tests check that a watcher runs once and that later
 * interrupts are absorbed. The file tests check owner-only modes, replacing renames and MkdirAll
 * refusing files. The standard-error test saves descriptor 2, redirects it to a file, writes
 * through several routes and restores it before asserting.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/fs.h"
#include "platform/test_support.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include "platform/win32.h"
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace brivola::platform {
namespace {

using testing::EnvGuard;
using testing::ScratchDir;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

#ifndef _WIN32

TEST(FoldersTest, FollowXDGThenHomeThenTemp) {
  struct Case {
    const char* name;
    std::optional<std::string> xdgConfig, xdgState, home, tmpdir;
    // The expected config and log folders for the row.
    std::string config, log;
  } cases[] = {
      {"xdg", "/x/cfg", "/x/state", "/home/u", "/t", "/x/cfg/Brivola", "/x/state/Brivola"},
      {"xdg trailing slash", "/x/cfg/", "/x/state//", "/home/u", "/t", "/x/cfg/Brivola", "/x/state/Brivola"},
      {"home", std::nullopt, std::nullopt, "/home/u", "/t", "/home/u/.config/Brivola", "/home/u/.local/state/Brivola"},
      {"empty xdg", "", "", "/home/u", "/t", "/home/u/.config/Brivola", "/home/u/.local/state/Brivola"},
      {"relative xdg ignored", "cfg", "state", "/home/u", "/t", "/home/u/.config/Brivola",
       "/home/u/.local/state/Brivola"},
      {"no home", std::nullopt, std::nullopt, std::nullopt, "/t", "/t/Brivola", "/t/Brivola"},
      {"nothing known", std::nullopt, std::nullopt, "", std::nullopt, "/tmp/Brivola", "/tmp/Brivola"},
      {"only one xdg", "/x/cfg", std::nullopt, "/home/u", "/t", "/x/cfg/Brivola", "/home/u/.local/state/Brivola"},
  };
  // Each row sets the four variables, where std::nullopt leaves one unset and "" sets it empty. In
  // "nothing known", HOME is empty so xdgDir gives "", and TMPDIR is unset so the fallback is
  // "/tmp", hence "/tmp/Brivola" twice.
  for (auto& c : cases) {
    EnvGuard env;
    env.Set("XDG_CONFIG_HOME", c.xdgConfig);
    env.Set("XDG_STATE_HOME", c.xdgState);
    env.Set("HOME", c.home);
    env.Set("TMPDIR", c.tmpdir);
    EXPECT_EQ(ConfigDir(), c.config) << c.name;
    EXPECT_EQ(LogDir(), c.log) << c.name;
  }
}

TEST(SystemInfoTest, NamesKernelReleaseAndProcessor) {
  std::string info = SystemInfo();
  // The release must start with a digit and contain no space or comma, and a processor name must
  // follow.
  EXPECT_TRUE(std::regex_match(info, std::regex(R"(Linux [0-9][^ ,]*, [^ ].*)"))) << info;
  // The description must be a single line.
  EXPECT_EQ(info.find('\n'), std::string::npos);
}

TEST(InterruptTest, SigintAndSigtermCallTheWatcherOnce) {
  for (int sig : {SIGINT, SIGTERM}) {
    std::atomic<int> calls{0};
    // A new watcher is added each round; the previous round's watcher was already taken out of the
    // list when it ran.
    WatchInterrupt([&calls] { calls++; });
    ASSERT_EQ(kill(getpid(), sig), 0);
    // Waits up to 500 × 10 ms = 5 s for the watcher thread.
    for (int i = 0; i < 500 && calls == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(calls, 1) << "signal " << sig;
    // The process lives on and the next interrupt is taken without calling it again.
    ASSERT_EQ(kill(getpid(), sig), 0);
    // The process surviving the second signal shows the handler stays installed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls, 1) << "signal " << sig;
  }
}

TEST(FilesTest, FoldersAndFilesAreOwnerOnly) {
  ScratchDir dir;
  std::string deep = JoinPath(JoinPath(dir.str(), "a"), "b");
  ASSERT_FALSE(MkdirAll(deep));
  // MkdirAll succeeds on a folder that already exists.
  ASSERT_FALSE(MkdirAll(deep));  // existing is fine
  struct stat st;
  for (auto& p : {JoinPath(dir.str(), "a"), deep}) {
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // Only permission bits are compared, and the intermediate folder "a" must be 0700 too.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  auto [fd, err] = OpenAppend(JoinPath(deep, "f"));
  ASSERT_FALSE(err) << err.Text();
  CloseFD(fd);
  ASSERT_EQ(stat(JoinPath(deep, "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

#else

TEST(FoldersTest, FollowAppDataThenTemp) {
  struct Case {
    const char* name;
    std::optional<std::string> appData, localAppData;
    std::string config, log;
  } cases[] = {
      {"set", "C:\\Users\\u\\AppData\\Roaming", "C:\\Users\\u\\AppData\\Local",
       "C:\\Users\\u\\AppData\\Roaming\\Brivola", "C:\\Users\\u\\AppData\\Local\\Brivola"},
      {"trailing separator", "C:\\R\\", "D:\\", "C:\\R\\Brivola", "D:\\Brivola"},
      {"not ASCII", "C:\\Users\\J\xC3\xBCrgen", "C:\\\xE6\x97\xA5\xE6\x9C\xAC", "C:\\Users\\J\xC3\xBCrgen\\Brivola",
       "C:\\\xE6\x97\xA5\xE6\x9C\xAC\\Brivola"},
      {"unknown", std::nullopt, std::nullopt, "C:\\t\\Brivola", "C:\\t\\Brivola"},
  };
  for (auto& c : cases) {
    EnvGuard env;
    env.Set("AppData", c.appData);
    env.Set("LocalAppData", c.localAppData);
    // TMP is fixed so the "unknown" row has a known fallback.
    env.Set("TMP", "C:\\t");
    EXPECT_EQ(ConfigDir(), c.config) << c.name;
    EXPECT_EQ(LogDir(), c.log) << c.name;
  }
}

TEST(SystemInfoTest, NamesVersionAndProcessorIdentifier) {
  EnvGuard env;
  env.Set("PROCESSOR_IDENTIFIER", "Intel64 Family 6 Model 158 Stepping 10, GenuineIntel");
  std::string info = SystemInfo();
  EXPECT_TRUE(std::regex_match(info, std::regex(R"(Windows \d+\.\d+ build \d+, Intel64 Family 6 Model 158 Stepping 10, GenuineIntel)")))
      << info;
  env.Set("PROCESSOR_IDENTIFIER", std::nullopt);
  // Without the variable, the description ends after the comma and space.
  EXPECT_TRUE(std::regex_match(SystemInfo(), std::regex(R"(Windows \d+\.\d+ build \d+, )"))) << SystemInfo();
}

TEST(InterruptTest, CtrlCAndCtrlBreakCallTheWatcherOnce) {
  // Raising a real console event would reach every process on the console
  // (and wine gives test processes none): the handler is called as the
  // console calls it.
  auto raise = [](DWORD event) { return HandleConsoleEvent(event) != 0; };
  for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    std::atomic<int> calls{0};
    WatchInterrupt([&calls] { calls++; });
    ASSERT_TRUE(raise(event));
    for (int i = 0; i < 500 && calls == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(calls, 1) << "event " << event;
    // The process lives on and the next interrupt is taken without calling it again.
    ASSERT_TRUE(raise(event));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls, 1) << "event " << event;
  }
  EXPECT_FALSE(HandleConsoleEvent(CTRL_LOGOFF_EVENT));  // not an interrupt: left to Windows
}

TEST(CommandLineTest, SplitsByWindowsRulesIntoUTF8) {
  // Quoted parts keep their spaces and lose their quotes. In the last argument, two backslashes
  // before a quote become one backslash and the quote opens a quoted part, giving "a\b c".
  auto args = ArgsFromCommandLine(L"C:\\p\\BrivolaConnect.exe -socks \"127.0.0.1:1082\" \"C:\\J\u00fcrgen dir\\x\" a\\\\\"b c\"");
  std::vector<std::string> want = {"C:\\p\\BrivolaConnect.exe", "-socks", "127.0.0.1:1082",
                                   "C:\\J\xC3\xBCrgen dir\\x", "a\\b c"};
  EXPECT_EQ(args, want);
}

#endif

TEST(SystemInfoTest, BuildNamesMatchTheTarget) {
#ifdef _WIN32
  EXPECT_STREQ(BuildOS(), "windows");
#else
  EXPECT_STREQ(BuildOS(), "linux");
#endif
#if defined(__x86_64__)
  // Only x86-64 builds check the architecture name.
  EXPECT_STREQ(BuildArch(), "amd64");
#endif
}

TEST(JoinPathTest, AddsOneSeparator) {
#ifdef _WIN32
  EXPECT_EQ(JoinPath("C:\\a", "b"), "C:\\a\\b");
  EXPECT_EQ(JoinPath("C:\\a\\", "b"), "C:\\a\\b");
  EXPECT_EQ(JoinPath("C:\\", "b"), "C:\\b");
#else
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a//", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/", "b"), "/b");
#endif
  EXPECT_EQ(JoinPath("", "b"), "b");
}

TEST(FilesTest, RenameReplacesAndMkdirRefusesAFile) {
  ScratchDir dir;
  std::string a = JoinPath(dir.str(), "a"), b = JoinPath(dir.str(), "b");
  std::ofstream(testing::PathFromUTF8(a)) << "new";
  std::ofstream(testing::PathFromUTF8(b)) << "older";
  // The rename overwrites b, which held other content.
  ASSERT_FALSE(RenameReplace(a, b));
  EXPECT_EQ(readFile(testing::PathFromUTF8(b)), "new");
  EXPECT_FALSE(FileSize(a).has_value());
  // b now holds "new", which is 3 bytes.
  EXPECT_EQ(FileSize(b), 3u);
  // A folder is not a regular file, so it has no size here.
  EXPECT_FALSE(FileSize(dir.str()).has_value());
  // MkdirAll returns an error, which tests true, for a path that is a file and for a path beneath
  // it. On Linux the recursion reaches b and fails with ENOTDIR.
  EXPECT_TRUE(MkdirAll(b));
  EXPECT_TRUE(MkdirAll(JoinPath(b, "sub")));
}

// Points the process's standard error at a file and back.
TEST(RedirectStderrTest, StandardErrorLandsInTheFile) {
  ScratchDir dir;
  std::string path = JoinPath(dir.str(), "err.log");
  auto [fd, err] = OpenAppend(path);
  ASSERT_FALSE(err) << err.Text();
  // Flushes stdio, so earlier buffered text doesn't land in the file.
  std::fflush(stderr);
#ifdef _WIN32
  HANDLE savedHandle = GetStdHandle(STD_ERROR_HANDLE);
  int saved = _dup(2);
#else
  int saved = dup(2);
#endif
  ASSERT_GE(saved, 0);
  // The result is checked only after descriptor 2 is restored, so a failure report reaches the
  // real standard error.
  base::Error rerr = RedirectStderr(fd);
  std::fputs("to stderr\n", stderr);
  std::fflush(stderr);
  // Writes to descriptor 2 directly, bypassing stdio.
  ASSERT_FALSE(WriteFD(2, "to fd 2\n"));
#ifdef _WIN32
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  DWORD n = 0;
  // On Windows, the Win32 standard-error handle must follow the redirection too.
  WriteFile(h, "to the handle\n", 14, &n, nullptr);
  _dup2(saved, 2);
  _close(saved);
  SetStdHandle(STD_ERROR_HANDLE, savedHandle);
#else
  dup2(saved, 2);
  close(saved);
#endif
  CloseFD(fd);
  ASSERT_FALSE(rerr) << rerr.Text();
#ifdef _WIN32
  // Three routes on Windows and two elsewhere, all in write order.
  EXPECT_EQ(readFile(testing::PathFromUTF8(path)), "to stderr\nto fd 2\nto the handle\n");
#else
  EXPECT_EQ(readFile(testing::PathFromUTF8(path)), "to stderr\nto fd 2\n");
#endif
}

}  // namespace
}  // namespace brivola::platform
