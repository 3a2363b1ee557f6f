// Runs the real brivola-phone program as a child process (Linux; used by the
// end-to-end test and the benchmark). Its standard output and error go to a
// file so a failing test can show what the phone said.
#pragma once

#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace brivola::phone {

class PhoneProcess {
 public:
  PhoneProcess() = default;
  PhoneProcess(const PhoneProcess&) = delete;
  PhoneProcess& operator=(const PhoneProcess&) = delete;
  ~PhoneProcess() { Stop(); }

  // Starts exe with args; output goes to outPath. False when it could not start.
  bool Start(const std::string& exe, const std::vector<std::string>& args, const std::string& outPath) {
    outPath_ = outPath;
    std::vector<std::string> all{exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    return pid_ > 0;
  }

  // Asks the program to stop (SIGTERM) and waits up to limit; kills it after
  // that. Returns its exit status, or -1 when it had to be killed or was not running.
  int Stop(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    return wait(limit);
  }

  // Waits up to limit for the program to exit by itself (killing it after
  // that); its exit status, or -1.
  int wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (r < 0 || std::chrono::steady_clock::now() >= end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Everything the program has written so far.
  std::string Output() const {
    std::ifstream f(outPath_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  pid_t pid_ = -1;
  std::string outPath_;
};

}  // namespace brivola::phone

#endif  // !_WIN32
