// Test helper: a network namespace of the test's own, entered by the calling
// thread (threads started afterwards are in it too) and always removed again.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace brivola::tunnel::testing {

class Netns {
 public:
  // nullptr (and why) when not root or the namespace cannot be made.
  static std::unique_ptr<Netns> Enter(std::string& why) {
    if (geteuid() != 0) {
      why = "needs root for a network namespace";
      return nullptr;
    }
    static std::atomic<int> seq{0};
    std::string name = "brvtest-" + std::to_string(getpid()) + "-" + std::to_string(seq++);
    if (std::system(("ip netns add " + name + " 2>/dev/null").c_str()) != 0) {
      why = "ip netns add failed";
      return nullptr;
    }
    std::unique_ptr<Netns> ns(new Netns(name));
    ns->home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns->home_ < 0 || fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) close(fd);
      why = "cannot enter the namespace";
      return nullptr;  // the destructor deletes it
    }
    close(fd);
    ns->entered_ = true;
    ns->Run("ip link set lo up");
    return ns;
  }

  ~Netns() {
    if (entered_) setns(home_, CLONE_NEWNET);
    if (home_ >= 0) close(home_);
    std::system(("ip netns del " + name_ + " 2>/dev/null").c_str());
  }

  // Runs a command inside the namespace; true when it succeeded.
  bool Run(const std::string& cmd) {
    return std::system(("ip netns exec " + name_ + " " + cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  const std::string& Name() const { return name_; }

 private:
  explicit Netns(std::string name) : name_(std::move(name)) {}
  std::string name_;
  int home_ = -1;
  bool entered_ = false;
};

}  // namespace brivola::tunnel::testing
