/*
 * Windows side of the shell layer. run starts a console command without a window, gives it NUL as
 * input and reads its combined output through a pipe. AllowInbound runs the shared firewall steps
 * with the real executable path and this runner, and OpenURL asks the shell to open the address.
 * Local helpers convert UTF-8, turn error codes into text and close handles at scope end.
 */
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/shell.h"

namespace brivola::platform {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    text = narrow(std::wstring(buf, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
      text.pop_back();
    }
  }
  if (buf) LocalFree(buf);
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

base::Error commandError(const std::string& name, const std::string& why, const std::string& output) {
  return base::NewError(name + ": " + why + ": " + output);
}

// Owns one Win32 handle. reset closes it unless it is null or INVALID_HANDLE_VALUE and leaves it
// null, so a second reset or the destructor then does nothing.
struct Handle {
  HANDLE h = nullptr;
  ~Handle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

std::pair<std::string, base::Error> exePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {"", base::NewError(systemMessage(GetLastError()))};
    // GetModuleFileNameW returns the buffer size when the path was cut short, so only an n below
    // the size is a whole path. Otherwise the buffer doubles from MAX_PATH, and the loop gives up
    // once the size has reached 32768 characters.
    if (n < buf.size()) return {narrow(buf.substr(0, n)), {}};
    if (buf.size() >= 32768) return {"", base::NewError("executable path too long")};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

base::Error run(const std::string& name, const std::vector<std::string>& args) {
  // Handles made with these attributes are inheritable. The read end is then made non-inheritable,
  // so the child gets only the write end and NUL.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle rd, wr, nul;
  if (!CreatePipe(&rd.h, &wr.h, &sa, 0)) return commandError(name, "pipe: " + systemMessage(GetLastError()), "");
  SetHandleInformation(rd.h, HANDLE_FLAG_INHERIT, 0);
  nul.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);

  // Only the two handles meant for the child are inherited, so a command run
  // from another thread at the same time cannot keep this pipe open.
  HANDLE inherit[2] = {wr.h, nul.h};
  DWORD nInherit = nul.h != INVALID_HANDLE_VALUE ? 2 : 1;
  SIZE_T attrSize = 0;
  // This first call only reports the size the attribute list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::string attrBuf(attrSize, '\0');
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool haveAttrs = InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                   UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                             nInherit * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nInherit == 2 ? nul.h : nullptr;
  si.StartupInfo.hStdOutput = wr.h;
  si.StartupInfo.hStdError = wr.h;
  // If the list could not be built, the process starts without it and inherits every inheritable
  // handle.
  if (haveAttrs) si.lpAttributeList = attrs;

  std::wstring cmdline = widen(windowsCommandLine(name, args));
  PROCESS_INFORMATION pi{};
  // With no application name, CreateProcessW takes the program from the first token of the command
  // line and searches for it. It may write into that buffer, so cmdline is a modifiable copy.
  BOOL ok = CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                               (haveAttrs ? EXTENDED_STARTUPINFO_PRESENT : 0),
                           nullptr, nullptr, &si.StartupInfo, &pi);
  // The start error is saved before the cleanup calls below can change the last error.
  DWORD startErr = ok ? 0 : GetLastError();
  if (haveAttrs) DeleteProcThreadAttributeList(attrs);
  wr.reset();  // our copy: the pipe ends when the child's copies close
  nul.reset();
  if (!ok) return commandError(name, "exec: " + systemMessage(startErr), "");

  std::string output;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(rd.h, buf, sizeof buf, &n, nullptr) && n > 0) output.append(buf, n);

  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // The exit code is reported as an unsigned number, e.g. 3 gives "exit status 3"; unlike Linux
  // there is no signal case.
  if (code == 0) return {};
  return commandError(name, "exit status " + std::to_string(code), output);
}

base::Error AllowInbound(const base::Logf& logf) { return allowInbound(logf, exePath, run); }

base::Error OpenURL(const std::string& url) {
  std::wstring w = widen(url);
  auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r > 32) return {};
  // Small results are system error numbers, except "no association".
  DWORD code = r == SE_ERR_NOASSOC ? ERROR_NO_ASSOCIATION : static_cast<DWORD>(r);
  return base::Errorf("ShellExecute: %s", systemMessage(code).c_str());
}

}  // namespace brivola::platform
