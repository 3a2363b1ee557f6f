// The program's entry: the command line, the log, the quit signal, and the
// order in which the program starts and stops.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/flags.h"

namespace brivola::main {

// The version of this build.
inline constexpr const char* kVersion = BRIVOLA_VERSION;

// The program's name in the usage listing.
inline constexpr const char* kProgramName = "brivola-connect";

// The command line's options.
struct Options {
  std::string socks;          // -socks: also serve a SOCKS5 proxy on this address
  bool noTunnel = false;      // -no-tunnel
  bool noWindow = false;      // -no-window
  bool connect = false;       // -connect
  base::Duration quitAfter{};  // -quit-after; zero or less: never
  bool version = false;       // -version
};

// Declares the program's options, in the order the usage listing shows them.
void DeclareOptions(base::FlagSet& fs, Options& opts);

// Runs the program with its arguments (the program name first) and returns
// the process's exit status.
int Run(const std::vector<std::string>& args);

}  // namespace brivola::main
