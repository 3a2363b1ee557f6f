// Bytes from the operating system's cryptographic random source.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace brivola::base {

// Fills buf completely, or returns the system's error.
Error RandomBytes(std::span<uint8_t> buf);

}  // namespace brivola::base
