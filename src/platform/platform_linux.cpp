/*
 * Linux versions of the platform services. Folders come from the XDG variables, HOME and TMPDIR,
 * and the one-line system description from uname and /proc/cpuinfo. Standard error is redirected
 * with dup2, and the same file provides interrupt watching and the file helpers the log uses.
 * Interrupts pass through a pipe: the signal handler only writes a byte, and a single thread
 * started on the first WatchInterrupt call reads it and runs the registered functions. Folders are
 * created 0700 and files opened 0600, both still subject to the process umask.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/sync.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace brivola::platform {

namespace {

// An unset variable and an empty one both give "".
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string tempDir() {
  std::string t = env("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

// An XDG base folder: the variable when it holds an absolute path (relative
// ones are to be ignored), else the home folder joined with the fallback.
std::string xdgDir(const char* var, const char* homeRelative) {
  std::string dir = env(var);
  // Relative values such as "cfg" are skipped, falling back to HOME.
  if (!dir.empty() && dir[0] == '/') return dir;
  std::string home = env("HOME");
  // Without HOME the result is empty and brivolaDir uses the temporary folder; with TMPDIR unset
  // too, that gives "/tmp/Brivola".
  if (home.empty()) return "";
  return JoinPath(home, homeRelative);
}

std::string brivolaDir(const char* var, const char* homeRelative) {
  std::string dir = xdgDir(var, homeRelative);
  if (dir.empty()) dir = tempDir();
  return JoinPath(dir, "Brivola");
}

base::Error errnoError(const char* op, const std::string& path, int err) {
  return base::Errorf("%s %s: %s", op, path.c_str(), strerror(err));
}

}  // namespace

// Trailing slashes are trimmed but a lone root is kept. "/x/state//" gives "/x/state/Brivola", "/"
// gives "/b", and an empty dir yields the name alone.
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d == "/") return "/" + name;
  return d + "/" + name;
}

std::string ConfigDir() { return brivolaDir("XDG_CONFIG_HOME", ".config"); }

std::string LogDir() { return brivolaDir("XDG_STATE_HOME", ".local/state"); }

std::string SystemInfo() {
  std::string release;
  std::string machine;
  struct utsname u;
  if (uname(&u) == 0) {
    release = u.release;
    machine = u.machine;
  }
  // The processor's model as the kernel names it; the key differs by architecture.
  std::string model;
  // Stops at the first matching key. Lines look like "model name\t: ...", so the key is trimmed of
  // trailing blanks before comparing.
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; model.empty() && std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(key.find_last_not_of(" \t") + 1);
    if (key != "model name" && key != "Model" && key != "cpu model" && key != "Hardware") continue;
    auto start = line.find_first_not_of(" \t", colon + 1);
    if (start != std::string::npos) model = line.substr(start);
  }
  // Without a model line, the machine name from uname stands in.
  if (model.empty()) model = machine;
  return "Linux " + release + ", " + model;
}

const char* BuildOS() { return "linux"; }

const char* BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

base::Error RedirectStderr(int fd) {
  // fd is already standard error, so there is nothing to do.
  if (fd == STDERR_FILENO) return base::Error();
  // dup2 makes descriptor 2 refer to the same open file as fd; fd stays open and remains the
  // caller's to close.
  if (dup2(fd, STDERR_FILENO) < 0) return base::Errorf("redirect stderr: %s", strerror(errno));
  return base::Error();
}

bool IsElevated() { return geteuid() == 0; }

namespace {

// Signals arrive on a pipe that one watcher thread reads; a handler may do
// nothing but write to it.
int interruptPipe[2] = {-1, -1};
std::mutex watchMu;
std::vector<std::function<void()>> watchers;

// Saves and restores errno, because the handler can interrupt code that is about to read it.
void onInterrupt(int) {
  int saved = errno;
  char b = 1;
  // The write end was set non-blocking, so a full pipe makes the write fail instead of stalling
  // the handler; a byte already waiting still wakes the loop.
  ssize_t n = write(interruptPipe[1], &b, 1);  // a full pipe already holds a pending interrupt
  (void)n;
  errno = saved;
}

void watchLoop() {
  for (;;) {
    char b;
    ssize_t n = read(interruptPipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file or another read error ends the thread; later interrupts then run nothing.
    if (n <= 0) return;
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard<std::mutex> lock(watchMu);
      // Swapping the list out makes each function run once. Later interrupts find the list empty
      // and are swallowed, because the handler replaced the default termination.
      fns.swap(watchers);
    }
    for (auto& fn : fns) fn();
  }
}

}  // namespace

// The function is registered before the one-time setup, so it is in the list by the time the
// thread can run.
void WatchInterrupt(std::function<void()> fn) {
  static std::once_flag once;
  {
    std::lock_guard<std::mutex> lock(watchMu);
    watchers.push_back(std::move(fn));
  }
  std::call_once(once, [] {
    // If the pipe can't be created, no handler is installed and SIGINT and SIGTERM keep their
    // default action.
    if (pipe2(interruptPipe, O_CLOEXEC) != 0) return;
    fcntl(interruptPipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets many system calls cut short by the signal resume instead of failing with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    base::Go(watchLoop);
  });
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

// --- files ---

base::Error MkdirAll(const std::string& path) {
  struct stat st;
  // An existing folder is fine; an existing non-folder fails with ENOTDIR.
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Error();
    return errnoError("mkdir", path, ENOTDIR);
  }
  auto slash = path.find_last_of('/');
  // Parents are made first, stopping at the root or at a path with no slash.
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (parent != "/") {
      if (auto err = MkdirAll(parent)) return err;
    }
  }
  if (mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Error();
    return errnoError("mkdir", path, err);
  }
  return base::Error();
}

std::optional<uint64_t> FileSize(const std::string& path) {
  struct stat st;
  // Missing paths and non-regular files such as folders both give nullopt.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

base::Error RenameReplace(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return errnoError("rename", from, errno);
  return base::Error();
}

std::pair<int, base::Error> OpenAppend(const std::string& path) {
  // O_APPEND puts every write at the end of the file, even with other writers; O_CLOEXEC keeps the
  // descriptor out of launched programs.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {-1, errnoError("open", path, errno)};
  return {fd, base::Error()};
}

base::Error WriteFD(int fd, std::string_view data) {
  // Loops until every byte is written, retrying on EINTR and continuing after partial writes.
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("write: %s", strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Error();
}

void CloseFD(int fd) { close(fd); }

// localtime_r fills the caller's tm, so concurrent formatting threads don't share a static buffer.
bool LocalTime(std::time_t t, std::tm* out) { return localtime_r(&t, out) != nullptr; }

}  // namespace brivola::platform
