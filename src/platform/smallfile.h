// Whole small files (settings.json and the like) on UTF-8 paths.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace brivola::platform {

// Reads the whole file.
std::pair<std::string, base::Error> ReadWholeFile(const std::string& path);

// Writes data as the file's whole content, creating it with owner-only
// permission (0600) or truncating it.
base::Error WriteWholeFile(const std::string& path, std::string_view data);

}  // namespace brivola::platform
