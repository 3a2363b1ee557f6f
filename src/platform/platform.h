// Services of the operating system that the program's entry and other
// components use: folders, a description of the system, standard error,
// elevation, console interrupts and the command line.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace brivola::platform {

// The folder for settings.json and instance.json: on Windows the roaming
// application-data folder (AppData) joined with "Brivola"; on Linux
// $XDG_CONFIG_HOME or ~/.config joined with "Brivola". When that folder is
// unknown, the temporary folder joined with "Brivola". Never creates it.
std::string ConfigDir();

// The folder for connect.log: on Windows the local application-data folder
// (LocalAppData) joined with "Brivola"; on Linux $XDG_STATE_HOME or
// ~/.local/state joined with "Brivola"; else the temporary folder joined with
// "Brivola". Never creates it.
std::string LogDir();

// One line about the system: "Windows 10.0 build 19045, Intel64 Family 6 ..."
// or "Linux 6.1.0-18-amd64, Intel(R) Core(TM) i7-...".
std::string SystemInfo();

// The operating system and processor architecture of this build, as the
// start-up log names them: "windows"/"linux" and "amd64", "arm64", ...
const char* BuildOS();
const char* BuildArch();

// Makes the open file fd the process's standard error, so that anything
// written there afterwards (including reports of fatal errors) lands in it.
base::Error RedirectStderr(int fd);

// True when the process runs with administrator rights (Windows: the elevation
// flag of its own access token; Linux: effective user id 0).
bool IsElevated();

// Calls fn once, on a thread of its own, at the first console interrupt after
// this call: Ctrl+C or SIGTERM on Linux; Ctrl+C, Ctrl+Break or the console
// window's close on Windows. The program is not ended by that interrupt; later
// ones are taken and ignored.
void WatchInterrupt(std::function<void()> fn);

// The program's arguments as UTF-8, the program name first. On Windows they
// are read from the wide command line, so names in any script survive.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// The folder's path joined with one more name, with the system's separator.
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace brivola::platform
