// brivola-phone: the phone simulator's entry.
#include <atomic>
#include <csignal>
#include <string>
#include <vector>

#include "tools/phone/run.h"

namespace {
// The only thing a signal does: the handler stores to this lock-free atomic, and Run gets it by
// reference.
std::atomic<bool> stopRequested{false};
extern "C" void onSignal(int) { stopRequested.store(true); }
}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::vector<std::string> args(argv + 1, argv + argc);
  return brivola::phone::Run(args, stopRequested);
}
