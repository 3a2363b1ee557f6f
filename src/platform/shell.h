// Console commands, the inbound firewall rule and the default browser.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace brivola::platform {

// Runs a console command (looked up on the search path) with these arguments,
// each passed as one argument and never through a shell, without showing a
// window. Standard output and standard error are collected together. A command
// that cannot start or exits non-zero gives "<name>: <start or exit error>: <output>".
base::Error run(const std::string& name, const std::vector<std::string>& args);

// Lets the phone dial in: on Windows replaces the program's inbound TCP rule
// in Windows Firewall ("Brivola Connect", tied to the executable's path).
// Elsewhere there is nothing to add and it succeeds.
base::Error AllowInbound(const base::Logf& logf);

// Opens the address in the user's default browser.
base::Error OpenURL(const std::string& url);

// --- The pieces behind them, kept apart so their rules are tested everywhere ---

inline constexpr const char* kFirewallRuleName = "Brivola Connect";

// The command line Windows hands to a program for these arguments: each one
// that is empty or holds a blank, a tab or a double quote goes in double
// quotes, with backslashes doubled only where they precede a quote.
std::string windowsCommandLine(const std::string& name, const std::vector<std::string>& args);

// netsh's arguments for deleting, and for adding, the program's rule.
std::vector<std::string> firewallDeleteArgs();
std::vector<std::string> firewallAddArgs(const std::string& exePath);

// AllowInbound's steps with the executable's path and the command runner given.
using ExePathFunc = std::function<std::pair<std::string, base::Error>()>;
using RunFunc = std::function<base::Error(const std::string&, const std::vector<std::string>&)>;
base::Error allowInbound(const base::Logf& logf, const ExePathFunc& exePath, const RunFunc& runCmd);

}  // namespace brivola::platform
