/*
 * Runs console commands on Linux with posix_spawnp, collecting the child's combined output through
 * a pipe and putting that output into the error when the command fails. AllowInbound does nothing
 * here, and OpenURL hands the address to xdg-open.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/shell.h"

extern char** environ;

namespace brivola::platform {

namespace {

base::Error commandError(const std::string& name, const std::string& why, const std::string& output) {
  return base::NewError(name + ": " + why + ": " + output);
}

}  // namespace

base::Error run(const std::string& name, const std::vector<std::string>& args) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child, except where dup2 installs the write end as
  // descriptors 1 and 2.
  if (pipe2(fds, O_CLOEXEC) != 0) return commandError(name, std::string("pipe: ") + std::strerror(errno), "");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, name.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end has to be closed, or the read below would never see end of file after
  // the child exits.
  close(fds[1]);
  // posix_spawnp returns an error number rather than setting errno.
  if (rc != 0) {
    close(fds[0]);
    return commandError(name, std::string("exec: ") + std::strerror(rc), "");
  }

  std::string output;
  char buf[4096];
  // All output is read before waiting, so the child cannot stall on a full pipe. Reads interrupted
  // by a signal are retried, and any other error ends the loop.
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return commandError(name, std::string("wait: ") + std::strerror(errno), output);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string why = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                      : "signal: " + std::to_string(WTERMSIG(status));
  return commandError(name, why, output);
}

// Linux firewalls do not ask about programs that listen: nothing to add.
base::Error AllowInbound(const base::Logf&) { return {}; }

base::Error OpenURL(const std::string& url) { return run("xdg-open", {url}); }

}  // namespace brivola::platform
