/*
 * Parses, classifies and prints IP addresses, prefixes and address:port pairs. IPAddr stores every
 * address as 16 bytes. An IPv4 address is kept in IPv4-mapped form with kind_ V4, so its four
 * bytes sit at offsets 12 to 15. An IPv6 address keeps its bytes and an optional zone. Parse sends
 * text without a colon to the strict dotted-quad reader and anything else, after splitting off a
 * zone, to the IPv6 reader. The classification predicates unmap first, and ordering and hashing
 * combine BitLen, the stored bytes and the zone.
 */
#include "base/ip.h"

#include <algorithm>
#include <cstring>

namespace brivola::base {

namespace {

// The ten zero bytes and two 0xff bytes that precede an IPv4 address in its mapped IPv6 form.
// From4 writes them and Is4In6 tests for them.
constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Returns -1 for any other character, so parseV6 can end a group at the first non-hex character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict dotted quad: four decimal parts 0-255, no leading zeros, nothing else.
bool parseV4(std::string_view s, uint8_t out[4]) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      // The check runs on every digit, so a fourth digit or a value over 255 is refused at once,
      // and value cannot overflow on a long run of digits.
      if (i - start >= 3 || value > 255) return false;
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || (len > 1 && s[start] == '0')) return false;
    out[part++] = static_cast<uint8_t>(value);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

// IPv6 without zone: hex groups, at most one "::", an optional dotted-quad tail
// that takes the place of the last two groups.
bool parseV6(std::string_view s, std::array<uint8_t, 16>& ip) {
  // ellipsis is the byte offset where "::" stood, or -1 if there is none; i is the byte offset of
  // the next group to write.
  ip = {};
  int ellipsis = -1;
  int i = 0;
  // A leading "::" is consumed up front because the loop below expects each separator to follow a
  // group. "::" alone gives the all-zero address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  while (i < 16) {
    size_t off = 0;
    unsigned acc = 0;
    for (; off < s.size(); ++off) {
      int v = hexValue(s[off]);
      if (v < 0) break;
      // A group of five hex digits such as "12345" is refused here before acc can hold more than
      // 16 bits.
      if (off >= 4) return false;  // more than four hex digits
      acc = (acc << 4) | static_cast<unsigned>(v);
    }
    if (off == 0) return false;
    // A dot after the digits means this group begins a dotted quad, which parseV4 rereads from the
    // group's start. It is allowed only at byte 12 without "::", or at any offset with room for
    // four bytes when "::" was seen.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      uint8_t v4[4];
      if (!parseV4(s, v4)) return false;
      std::memcpy(&ip[i], v4, 4);
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // A single trailing colon, or anything other than a colon after a group, is refused.
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  // Example: for "1::2", group 1 fills bytes 0-1, ellipsis is 2 and group 2 fills bytes 2-3, so i
  // is 4. With n = 12, bytes 2-3 move to 14-15 and bytes 2-13 become zero.
  if (i < 16) {
    if (ellipsis < 0) return false;
    int n = 16 - i;
    // The copy runs from the top down so that overlapping bytes are moved before they are
    // overwritten.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis + n - 1; j >= ellipsis; --j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

void appendV4(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    out += std::to_string(b[i]);
  }
}

}  // namespace

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return From4({a, b, c, d}); }

IPAddr IPAddr::From4(const std::array<uint8_t, 4>& b) {
  IPAddr r;
  r.kind_ = Kind::V4;
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), r.b_.begin());
  std::copy(b.begin(), b.end(), r.b_.begin() + 12);
  return r;
}

IPAddr IPAddr::From16(const std::array<uint8_t, 16>& b) {
  IPAddr r;
  r.kind_ = Kind::V6;
  r.b_ = b;
  return r;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    uint8_t v4[4];
    if (!parseV4(text, v4)) return std::nullopt;
    return V4(v4[0], v4[1], v4[2], v4[3]);
  }
  std::string_view zone;
  bool hasZone = false;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    zone = text.substr(pct + 1);
    text = text.substr(0, pct);
    hasZone = true;
    // An empty zone after '%' is refused.
    if (zone.empty()) return std::nullopt;
  }
  std::array<uint8_t, 16> b;
  if (!parseV6(text, b)) return std::nullopt;
  IPAddr r = From16(b);
  if (hasZone) r.zone_ = std::string(zone);
  return r;
}

bool IPAddr::Is4In6() const {
  return Is6() && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), b_.begin());
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  // V4 builds a fresh address, so any zone on the mapped form is dropped.
  return V4(b_[12], b_[13], b_[14], b_[15]);
}

IPAddr IPAddr::WithZone(std::string zone) const {
  IPAddr r = *this;
  // An IPv4 address ignores the zone and is returned unchanged.
  if (Is6()) r.zone_ = std::move(zone);
  return r;
}

// Reads bytes 12 to 15 whatever the kind.
std::array<uint8_t, 4> IPAddr::As4() const { return {b_[12], b_[13], b_[14], b_[15]}; }

std::array<uint8_t, 16> IPAddr::As16() const { return b_; }

bool IPAddr::IsUnspecified() const {
  if (Is4()) return b_[12] == 0 && b_[13] == 0 && b_[14] == 0 && b_[15] == 0;
  if (Is6()) return std::all_of(b_.begin(), b_.end(), [](uint8_t x) { return x == 0; });
  return false;
}

// The classification predicates look through IPv4-mapped addresses, so a peer
// seen on a dual-stack socket is classified like its plain IPv4 form.
bool IPAddr::IsLoopback() const {
  IPAddr a = Unmap();
  if (a.Is4()) return a.b_[12] == 127;
  if (a.Is6()) {
    for (int i = 0; i < 15; ++i)
      if (a.b_[i] != 0) return false;
    return a.b_[15] == 1;
  }
  return false;
}

bool IPAddr::IsMulticast() const {
  IPAddr a = Unmap();
  // The top four bits 1110 cover first bytes 224 to 239.
  if (a.Is4()) return (a.b_[12] & 0xf0) == 0xe0;
  if (a.Is6()) return a.b_[0] == 0xff;
  return false;
}

bool IPAddr::IsLinkLocalUnicast() const {
  IPAddr a = Unmap();
  if (a.Is4()) return a.b_[12] == 169 && a.b_[13] == 254;
  // The mask keeps the top two bits of the second byte, so the test covers fe80 through febf in
  // the first group.
  if (a.Is6()) return a.b_[0] == 0xfe && (a.b_[1] & 0xc0) == 0x80;
  return false;
}

bool IPAddr::IsPrivate() const {
  IPAddr a = Unmap();
  if (a.Is4()) {
    uint8_t x = a.b_[12], y = a.b_[13];
    // For 172, y & 0xf0 == 16 accepts second bytes 16 to 31. Example: 31 is 0x1f and masks to
    // 0x10, while 32 is 0x20 and does not. For IPv6, the mask accepts first bytes 0xfc and 0xfd.
    return x == 10 || (x == 172 && (y & 0xf0) == 16) || (x == 192 && y == 168);
  }
  if (a.Is6()) return (a.b_[0] & 0xfe) == 0xfc;
  return false;
}

std::string IPAddr::String() const {
  if (Is4()) {
    std::string out;
    appendV4(out, &b_[12]);
    return out;
  }
  if (!Is6()) return "invalid IP";
  std::string out;
  if (Is4In6()) {
    out = "::ffff:";
    appendV4(out, &b_[12]);
  } else {
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b_[2 * i] << 8 | b_[2 * i + 1]);
    // The longest run of two or more zero groups is compressed; the first wins a tie.
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
      if (g[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      // Example: the groups 1:0:0:2:0:0:0:3 hold a run of two zeros at 1 and a run of three at 4.
      // The longer run wins, giving "1:0:0:2::3".
      if (j - i > bestLen && j - i >= 2) {
        bestStart = i;
        bestLen = j - i;
      }
      i = j;
    }
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
      if (i == bestStart) {
        out += "::";
        i += bestLen - 1;
        continue;
      }
      // No colon is written right after "::", since the "::" already supplies it.
      if (i > 0 && i != bestStart + bestLen) out += ':';
      bool started = false;
      for (int shift = 12; shift >= 0; shift -= 4) {
        int d = (g[i] >> shift) & 0xf;
        // Leading zero digits are skipped, but shift 0 always prints, so a zero group still shows
        // as "0".
        if (d || started || shift == 0) {
          out += kHex[d];
          started = true;
        }
      }
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

// Orders first by BitLen, then by the 16 stored bytes compared in order, then by zone. Addresses
// that differ only in zone are therefore ordered apart.
bool operator<(const IPAddr& a, const IPAddr& b) {
  if (a.BitLen() != b.BitLen()) return a.BitLen() < b.BitLen();
  if (a.b_ != b.b_) return a.b_ < b.b_;
  return a.zone_ < b.zone_;
}

IPPrefix::IPPrefix(IPAddr addr, int bits) {
  // Invalid input returns early and leaves the prefix in its default state. The address is kept
  // with its host bits and without a zone, and Contains masks both sides instead.
  if (!addr.IsValid() || bits < 0 || bits > addr.BitLen()) return;
  addr_ = addr.WithZone("");
  bits_ = bits;
}

// The split is at the last '/'. Zones are refused, and the bit count may have at most three digits
// and no leading zero, so "/032" fails.
std::optional<IPPrefix> IPPrefix::Parse(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addrText = text.substr(0, slash), bitsText = text.substr(slash + 1);
  if (addrText.find('%') != std::string_view::npos) return std::nullopt;
  auto addr = IPAddr::Parse(addrText);
  if (!addr) return std::nullopt;
  if (bitsText.empty() || bitsText.size() > 3 || (bitsText.size() > 1 && bitsText[0] == '0'))
    return std::nullopt;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > addr->BitLen()) return std::nullopt;
  return IPPrefix(*addr, bits);
}

// Families must match, so a 4-in-6 address is never inside an IPv4 prefix. Example: for 20 bits of
// IPv4, bytes 12 and 13 are compared in full and byte 14 under mask 0xf0. With zero bits the loop
// never runs, and any address of the same family matches.
bool IPPrefix::Contains(const IPAddr& a) const {
  if (!IsValid() || a.Is4() != addr_.Is4() || a.Is6() != addr_.Is6()) return false;
  auto x = a.As16(), y = addr_.As16();
  int first = addr_.Is4() ? 12 : 0;
  int bits = bits_;
  for (int i = first; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((x[i] & mask) != (y[i] & mask)) return false;
  }
  return true;
}

std::string IPPrefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

std::string IPAddrPort::String() const {
  // An IPv6 address is bracketed, zone included, so "[fe80::1%eth0]:80" reads back through
  // SplitHostPort.
  if (!addr.IsValid()) return "invalid AddrPort";
  // Appended piece by piece: GCC 12 at -O2 warns falsely (-Wrestrict) on the
  // chained temporaries of "[" + ... + "]:".
  std::string out;
  if (addr.Is6()) out += '[';
  out += addr.String();
  if (addr.Is6()) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

bool ParsePort(std::string_view s, uint16_t& port) {
  // At most five digits keeps v far from unsigned overflow before the 65535 check. Leading zeros
  // are allowed, so "080" gives 80.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// Only a literal address and a numeric port are accepted; host names fail in IPAddr::Parse.
std::optional<IPAddrPort> IPAddrPort::Parse(std::string_view text) {
  std::string host, portText;
  if (!SplitHostPort(text, host, portText)) return std::nullopt;
  IPAddrPort r;
  if (!ParsePort(portText, r.port)) return std::nullopt;
  auto a = IPAddr::Parse(host);
  if (!a) return std::nullopt;
  // IPv6 must be bracketed and IPv4 must not be.
  bool bracketed = !text.empty() && text[0] == '[';
  // bracketed looks at the original text because SplitHostPort has already removed the brackets
  // from host.
  if (a->Is6() != bracketed) return std::nullopt;
  r.addr = *a;
  return r;
}

bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  // The split uses the last colon. Bracket checks then refuse a colon in an unbracketed host and
  // any stray bracket elsewhere.
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;  // missing port
  std::string_view h, p = hostport.substr(colon + 1);
  if (!hostport.empty() && hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 != colon) return false;  // "[::1]x:80", "[::1]:80:90", "[::1]"
    h = hostport.substr(1, end - 1);
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    h = hostport.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return false;  // too many colons
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  }
  if (p.find_first_of("[]") != std::string_view::npos) return false;
  host.assign(h);
  port.assign(p);
  return true;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // Any host containing a colon is bracketed, which keeps it readable by SplitHostPort.
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

}  // namespace brivola::base

size_t std::hash<brivola::base::IPAddr>::operator()(const brivola::base::IPAddr& a) const noexcept {
  // FNV-1a over the family, the bytes and the zone.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint8_t x) {
    h ^= x;
    h *= 1099511628211ull;
  };
  // BitLen is mixed in first because an IPv4 address and its IPv4-mapped IPv6 form hold the same
  // 16 bytes.
  mix(static_cast<uint8_t>(a.BitLen()));
  for (uint8_t x : a.As16()) mix(x);
  for (char c : a.Zone()) mix(static_cast<uint8_t>(c));
  return static_cast<size_t>(h);
}

size_t std::hash<brivola::base::IPAddrPort>::operator()(const brivola::base::IPAddrPort& ap) const noexcept {
  // The port is folded into the address hash together with shifted copies of that hash, so the
  // pair yields one value.
  size_t h = std::hash<brivola::base::IPAddr>()(ap.addr);
  return h ^ (static_cast<size_t>(ap.port) * 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}
