// Windows-only helpers: UTF-8 and UTF-16 text, error texts, the command line.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace brivola::platform {

std::string UTF8FromWide(std::wstring_view w);
std::wstring WideFromUTF8(std::string_view s);
// The system's message for an error code, without the trailing period.
std::string WindowsErrorText(DWORD code);
// Splits a command line by Windows' own rules into UTF-8 arguments.
std::vector<std::string> ArgsFromCommandLine(const wchar_t* commandLine);

// What the console's control handler does with an event (the seam for tests,
// since a console event cannot always be raised): TRUE when the program takes it.
BOOL HandleConsoleEvent(DWORD type);

}  // namespace brivola::platform
