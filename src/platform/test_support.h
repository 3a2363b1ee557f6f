// Helpers for the platform tests: scratch folders and environment changes
// that undo themselves.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "platform/win32.h"
#endif

namespace brivola::platform::testing {

// Goes through u8string so the bytes are read as UTF-8 rather than in the narrow system encoding,
// which on Windows is the ANSI code page.
inline std::filesystem::path PathFromUTF8(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

inline std::string UTF8FromPath(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

// A fresh folder under the temporary folder, removed again at the end.
class ScratchDir {
 public:
  // The name joins the tag with two random numbers; create_directories throws if the folder cannot
  // be made.
  explicit ScratchDir(const std::string& tag = "brivola-test") {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    path_ = base / PathFromUTF8(tag + "-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  // The error_code overload keeps the destructor from throwing if removal fails.
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return UTF8FromPath(path_); }

 private:
  std::filesystem::path path_;
};

inline std::optional<std::string> GetEnv(const std::string& name) {
#ifdef _WIN32
  std::wstring w = WideFromUTF8(name);
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  // n includes the terminating null; the second call returns the length without it, so resize
  // trims it.
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(w.c_str(), buf.data(), n);
  buf.resize(n);
  return UTF8FromWide(buf);
#else
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
#endif
}

inline void SetEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // A null value removes the variable, as unsetenv does below.
  SetEnvironmentVariableW(WideFromUTF8(name).c_str(), value ? WideFromUTF8(*value).c_str() : nullptr);
#else
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
#endif
}

// Sets environment variables for the life of the object.
class EnvGuard {
 public:
  // The value from before this change is saved first.
  void Set(const std::string& name, const std::optional<std::string>& value) {
    saved_.push_back({name, GetEnv(name)});
    SetEnv(name, value);
  }
  // Restores in reverse order, so a name set twice ends with its original value. Example: setting
  // X from unset to 1 and then to 2 saves "unset" and then 1; undoing sets 1 and then unset, which
  // leaves X unset.
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) SetEnv(it->first, it->second);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace brivola::platform::testing
