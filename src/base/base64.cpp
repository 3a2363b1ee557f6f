/*
 * Builds the four public base64 functions on one encoder and one decoder, each taking its alphabet
 * as a parameter. The standard form uses padding and the URL form does not. Decoding looks
 * characters up in a 256-entry table per alphabet. Each table is built once on first use and maps
 * a character to its 6-bit value, or to -1.
 */
#include "base/base64.h"

#include <array>

namespace brivola::base {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // Leftover bytes are zero-filled on the right. For example, the single byte of "f" gives v =
  // 0x660000, whose indices 25 and 32 yield "Zg", followed by "==" when padded.
  if (rest == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

std::array<int8_t, 256> table(const char* alphabet) {
  std::array<int8_t, 256> t;
  t.fill(-1);
  for (int i = 0; i < 64; i++) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

Error illegalAt(size_t pos) { return Errorf("base64: illegal data at input byte %zu", pos); }

std::pair<std::vector<uint8_t>, Error> decode(std::string_view text, const std::array<int8_t, 256>& t,
                                              bool padded) {
  std::vector<uint8_t> out;
  size_t n = text.size();  // characters that carry data
  if (padded) {
    // Padded text must come in whole 4-character groups, and the error points at the start of the
    // incomplete group, e.g. offset 0 for "Zg=".
    if (n % 4 != 0) return {{}, illegalAt(n / 4 * 4)};
    if (n >= 1 && text[n - 1] == '=') n--;
    if (n >= 1 && text[n - 1] == '=') n--;
  }
  // A lone leftover character carries only 6 bits, less than a byte, so it can never be valid.
  if (n % 4 == 1) return {{}, illegalAt(n - 1)};
  out.reserve(n * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; i++) {
    int8_t v = t[static_cast<uint8_t>(text[i])];
    if (v < 0) return {{}, illegalAt(i)};
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    // Once 8 bits are collected, the top byte is emitted and only the remaining low bits are kept,
    // so acc never holds more than 12 bits.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero: otherwise two texts would decode alike.
  if (acc != 0) return {{}, illegalAt(n - 1)};
  return {std::move(out), Error()};
}

const std::array<int8_t, 256>& stdTable() {
  static const auto t = table(kStd);
  return t;
}
const std::array<int8_t, 256>& urlTable() {
  static const auto t = table(kURL);
  return t;
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> data) { return encode(data, kStd, true); }
std::string Base64URLEncode(std::span<const uint8_t> data) { return encode(data, kURL, false); }

std::pair<std::vector<uint8_t>, Error> Base64Decode(std::string_view text) {
  return decode(text, stdTable(), true);
}
std::pair<std::vector<uint8_t>, Error> Base64URLDecode(std::string_view text) {
  return decode(text, urlTable(), false);
}

}  // namespace brivola::base
