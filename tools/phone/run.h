// The brivola-phone program: command line, log and lifetime around Phone.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace brivola::phone {

// Runs the simulator with the arguments that follow the program name until
// stop becomes true. Returns the exit status: 0 after -h or a normal stop, 2
// for bad arguments or an unusable pairing text.
int Run(const std::vector<std::string>& args, const std::atomic<bool>& stop);

}  // namespace brivola::phone
