// Base64 (RFC 4648): the standard alphabet with padding, and the URL-safe
// alphabet without padding. Decoding is strict: no white space, no stray
// padding, and the unused low bits of the last character must be zero, so
// every byte string has exactly one accepted text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace brivola::base {

std::string Base64Encode(std::span<const uint8_t> data);     // "+/", padded with "="
std::string Base64URLEncode(std::span<const uint8_t> data);  // "-_", no padding

// Errors read "base64: illegal data at input byte %d" with the offending offset.
std::pair<std::vector<uint8_t>, Error> Base64Decode(std::string_view text);
std::pair<std::vector<uint8_t>, Error> Base64URLDecode(std::string_view text);

}  // namespace brivola::base
