// The few file operations the log and the small persisted files
// (settings.json and the like) need, on UTF-8 paths. Files are plain C runtime
// descriptors on both systems.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace brivola::platform {

// Creates the folder and any missing parents; the folders it creates get
// owner-only permission (0700). An existing folder is fine.
base::Error MkdirAll(const std::string& path);

// The size of a regular file, or nothing when it cannot be read.
std::optional<uint64_t> FileSize(const std::string& path);

// Renames from to to, replacing a file already at to.
base::Error RenameReplace(const std::string& from, const std::string& to);

// Opens path for appending, creating it with owner-only permission (0600).
// Every write goes to the end of the file, even with other writers.
std::pair<int, base::Error> OpenAppend(const std::string& path);

// Writes all of data with one system write (more only if the system takes part).
base::Error WriteFD(int fd, std::string_view data);

void CloseFD(int fd);

// Reads the whole file.
std::pair<std::string, base::Error> ReadWholeFile(const std::string& path);

// Writes data as the file's whole content, creating it with owner-only
// permission (0600) or truncating it.
base::Error WriteWholeFile(const std::string& path, std::string_view data);

// The local calendar time of t (false when the system cannot say).
bool LocalTime(std::time_t t, std::tm* out);

}  // namespace brivola::platform
