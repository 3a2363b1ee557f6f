/*
 * Windows implementations of the platform layer: UTF-8 and UTF-16 conversion, error text, per-user
 * folders, system and build information, standard-error redirection, the elevation check, console
 * interrupts, command-line arguments and small file operations on UTF-8 paths. Strings and paths
 * cross this API as UTF-8 and are widened only for the W calls, so callers never handle UTF-16. An
 * interrupt goes from the console handler, which signals an event, to a watcher loop that the
 * first WatchInterrupt call starts through base::Go; that loop runs the registered functions.
 * OpenAppend, WriteFD and CloseFD work as a set on C runtime descriptors wrapped around Win32
 * handles.
 */
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "base/sync.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/win32.h"

namespace brivola::platform {

std::string UTF8FromWide(std::wstring_view w) {
  if (w.empty()) return "";
  // Two passes: the first call, with no buffer, returns the byte count, and the second fills a
  // string of that size. A failed conversion gives 0 and so an empty string.
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring WideFromUTF8(std::string_view s) {
  if (s.empty()) return L"";
  // Same two-pass sizing as UTF8FromWide, counted in wide characters.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string WindowsErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  // ALLOCATE_BUFFER makes FormatMessageW allocate buf itself, which is why buf is freed with
  // LocalFree below whether or not any text came out.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    text = UTF8FromWide(std::wstring_view(buf, n));
    // Trailing line breaks, blanks and periods are stripped so the text can sit inside a longer
    // message.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
      text.pop_back();
    }
  }
  if (buf) LocalFree(buf);
  // A code with no system message still gives readable text, e.g. code 1234 gives "error 1234".
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

namespace {

std::string env(const wchar_t* name) {
  // The first call returns the size needed including the terminating null, or 0 when the variable
  // is unset. The second call returns the length without the null, so resize drops it.
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(name, buf.data(), n);
  buf.resize(n);
  return UTF8FromWide(buf);
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 1];
  // GetTempPathW returns the required size instead of copying when the buffer is too small, so n
  // above MAX_PATH means nothing usable was written and the fixed folder is used instead.
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return "C:\\Windows\\Temp";
  return UTF8FromWide(std::wstring_view(buf, n));
}

// Gives the named variable's folder plus "Brivola", falling back to the temporary folder when the
// variable is unset or empty.
std::string brivolaDir(const wchar_t* var) {
  std::string dir = env(var);
  if (dir.empty()) dir = tempDir();
  return JoinPath(dir, "Brivola");
}

bool isSep(char c) { return c == '\\' || c == '/'; }

// Formats as "<op> <path>: <system text>".
base::Error winError(const char* op, const std::string& path, DWORD code) {
  return base::Errorf("%s %s: %s", op, path.c_str(), WindowsErrorText(code).c_str());
}

}  // namespace

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  std::string d = dir;
  // Keep the separator of a root ("C:\", "\").
  while (d.size() > 1 && isSep(d.back()) && !(d.size() == 3 && d[1] == ':')) d.pop_back();
  if (isSep(d.back())) return d + name;
  return d + "\\" + name;
}

// Settings go under AppData and logs (LogDir) under LocalAppData; both fall back to the temporary
// folder.
std::string ConfigDir() { return brivolaDir(L"AppData"); }

std::string LogDir() { return brivolaDir(L"LocalAppData"); }

std::string SystemInfo() {
  // RtlGetVersion reports the real version; GetVersionEx is lowered by
  // compatibility shims for programs without the right manifest.
  static_assert(sizeof(OSVERSIONINFOEXW) == 284, "extended version record");
  // Zero-initialised so that, if ntdll or RtlGetVersion cannot be found, the text reads "Windows
  // 0.0 build 0".
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (fn) fn(&info);
  }
  // snprintf cuts the head at 95 characters. The processor description from the environment is
  // appended, or nothing if that variable is unset.
  char head[96];
  std::snprintf(head, sizeof head, "Windows %lu.%lu build %lu, ", info.dwMajorVersion, info.dwMinorVersion,
                info.dwBuildNumber);
  return head + env(L"PROCESSOR_IDENTIFIER");
}

const char* BuildOS() { return "windows"; }

// Chosen at compile time from the target macros; any target that is neither x64 nor ARM64 reports
// "386".
const char* BuildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "386";
#endif
}

base::Error RedirectStderr(int fd) {
  // Our files are opened for plain synchronous writes (no overlapped I/O, no
  // completion port), so any code may write to the handle as it is.
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  // _get_osfhandle gives INVALID_HANDLE_VALUE for a descriptor that is not open.
  if (h == INVALID_HANDLE_VALUE) return base::NewError("redirect stderr: not an open file");
  // SetStdHandle only changes what GetStdHandle(STD_ERROR_HANDLE) returns to Win32 code.
  if (!SetStdHandle(STD_ERROR_HANDLE, h)) {
    return base::Errorf("redirect stderr: SetStdHandle: %s", WindowsErrorText(GetLastError()).c_str());
  }
  // Only now does the C runtime's standard error (and so stderr) follow.
  if (fd != 2 && _dup2(fd, 2) != 0) return base::NewError("redirect stderr: _dup2 failed");
  return base::Error();
}

bool IsElevated() {
  HANDLE token = nullptr;
  // Any failure to open or query the token reads as not elevated.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

namespace {

// The console's control handler runs on a thread the system starts; it only
// sets an auto-reset event, which holds exactly one pending interrupt.
HANDLE interruptEvent = nullptr;
std::mutex watchMu;
std::vector<std::function<void()>> watchers;

}  // namespace

// Ctrl+C and Ctrl+Break return TRUE so the default handler does not end the process. Other events,
// such as logoff or shutdown, return FALSE and pass on to the next handler.
BOOL HandleConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SetEvent(interruptEvent);
      return TRUE;
    case CTRL_CLOSE_EVENT:
      SetEvent(interruptEvent);
      // Returning lets Windows end the process at once; waiting here gives the
      // program's own shutdown the few seconds Windows allows. The process ends
      // when the program exits.
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

namespace {

BOOL WINAPI onConsoleEvent(DWORD type) { return HandleConsoleEvent(type); }

// Each signal of the auto-reset event takes the whole list out under the lock and runs it outside
// the lock. So each function runs once, on the first interrupt after it was registered, and it may
// call WatchInterrupt again without deadlock. An interrupt that comes while nothing is registered
// is absorbed. The loop ends only if waiting fails.
void watchLoop() {
  for (;;) {
    if (WaitForSingleObject(interruptEvent, INFINITE) != WAIT_OBJECT_0) return;
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard<std::mutex> lock(watchMu);
      fns.swap(watchers);
    }
    for (auto& fn : fns) fn();
  }
}

}  // namespace

// The function is queued before the one-time setup, so the first caller's function is already
// listed when the watcher loop starts. The event, console handler and loop are set up once per
// process.
void WatchInterrupt(std::function<void()> fn) {
  static std::once_flag once;
  {
    std::lock_guard<std::mutex> lock(watchMu);
    watchers.push_back(std::move(fn));
  }
  std::call_once(once, [] {
    interruptEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!interruptEvent) return;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    base::Go(watchLoop);
  });
}

// Splits the line by the Windows rules for quotes and backslashes and converts each piece to
// UTF-8; returns an empty list if CommandLineToArgvW fails. The array comes back as one block that
// is freed with LocalFree.
std::vector<std::string> ArgsFromCommandLine(const wchar_t* commandLine) {
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* wargv = CommandLineToArgvW(commandLine, &n);
  if (!wargv) return out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) out.push_back(UTF8FromWide(wargv[i]));
  LocalFree(wargv);
  return out;
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  // The C runtime's argv is in the ANSI code page and loses what it cannot spell.
  auto args = ArgsFromCommandLine(GetCommandLineW());
  // The C runtime's argv is used only when the wide command line could not be split.
  if (args.empty()) return std::vector<std::string>(argv, argv + argc);
  return args;
}

// --- files ---

base::Error MkdirAll(const std::string& path) {
  std::wstring w = WideFromUTF8(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  // An existing directory succeeds at once; an existing file at the path fails with
  // ERROR_DIRECTORY.
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return base::Error();
    return winError("mkdir", path, ERROR_DIRECTORY);
  }
  size_t end = path.size();
  while (end > 0 && isSep(path[end - 1])) end--;
  size_t sep = path.find_last_of("\\/", end == 0 ? 0 : end - 1);
  // A separator at index 0, in a path that starts with one, leaves no parent to create.
  if (sep != std::string::npos && sep > 0) {
    std::string parent = path.substr(0, sep);
    bool isRoot = parent.size() == 2 && parent[1] == ':';  // "C:"
    if (!isRoot) {
      if (auto err = MkdirAll(parent)) return err;
    }
  }
  // Folders inherit the user's own folder's access list: owner-only already.
  if (!CreateDirectoryW(w.c_str(), nullptr)) {
    // The code is read before GetFileAttributesW can overwrite it. ERROR_ALREADY_EXISTS on what is
    // now a directory means another creator got there first, and that counts as success.
    DWORD code = GetLastError();
    attrs = GetFileAttributesW(w.c_str());
    if (code == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return base::Error();
    }
    return winError("mkdir", path, code);
  }
  return base::Error();
}

// Directories and missing files give nullopt rather than a size.
std::optional<uint64_t> FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(WideFromUTF8(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
  // The size arrives as two 32-bit halves: high 1 and low 5 give 4294967301.
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

base::Error RenameReplace(const std::string& from, const std::string& to) {
  // MOVEFILE_REPLACE_EXISTING lets the rename overwrite an existing target. The error text names
  // only the source path.
  if (!MoveFileExW(WideFromUTF8(from).c_str(), WideFromUTF8(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return winError("rename", from, GetLastError());
  }
  return base::Error();
}

// OPEN_ALWAYS creates the file when it is missing. The share flags let other handles read, write,
// rename or delete it while it stays open.
std::pair<int, base::Error> OpenAppend(const std::string& path) {
  // Append-only access makes every write land at the current end of the file.
  HANDLE h = CreateFileW(WideFromUTF8(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {-1, winError("open", path, GetLastError())};
  // On success the descriptor owns the handle, and closing the descriptor closes it. On failure
  // the handle is still ours and is closed here.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return {-1, base::Errorf("open %s: no file descriptor left", path.c_str())};
  }
  return {fd, base::Error()};
}

base::Error WriteFD(int fd, std::string_view data) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  // A windowed program's standard descriptors may have no handle at all (-2).
  if (h == INVALID_HANDLE_VALUE || h == reinterpret_cast<HANDLE>(-2)) return base::NewError("write: not an open file");
  while (!data.empty()) {
    DWORD n = 0;
    // WriteFile takes a DWORD count, so data goes out in chunks of at most 1 GiB and short writes
    // loop: 3 GiB of data takes at least three calls. A call that writes nothing ends with an
    // error instead of looping forever.
    DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    if (!WriteFile(h, data.data(), chunk, &n, nullptr)) {
      return base::Errorf("write: %s", WindowsErrorText(GetLastError()).c_str());
    }
    if (n == 0) return base::NewError("write: nothing written");
    data.remove_prefix(n);
  }
  return base::Error();
}

// Closes the descriptor and, for OpenAppend's descriptors, the Windows handle behind it.
void CloseFD(int fd) { _close(fd); }

// localtime_s fills out and returns 0 on success; false means t could not be converted.
bool LocalTime(std::time_t t, std::tm* out) { return localtime_s(out, &t) == 0; }

}  // namespace brivola::platform
