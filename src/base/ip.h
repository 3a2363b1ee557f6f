// IP address values (IPv4 or IPv6 with an optional zone), prefixes and
// address-port pairs. Plain values: cheap to copy, comparable, hashable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brivola::base {

class IPAddr {
 public:
  IPAddr() = default;  // the invalid address (no address at all)
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr From4(const std::array<uint8_t, 4>& b);
  static IPAddr From16(const std::array<uint8_t, 16>& b);  // stays IPv6, even when IPv4-mapped
  // Dotted-quad IPv4, or IPv6 in any RFC 4291 text form with an optional %zone.
  static std::optional<IPAddr> Parse(std::string_view text);

  bool IsValid() const { return kind_ != Kind::Invalid; }
  bool Is4() const { return kind_ == Kind::V4; }
  bool Is6() const { return kind_ == Kind::V6; }
  bool Is4In6() const;                 // ::ffff:a.b.c.d
  IPAddr Unmap() const;                // IPv4-mapped IPv6 becomes IPv4; others unchanged
  const std::string& Zone() const { return zone_; }
  IPAddr WithZone(std::string zone) const;  // ignored for IPv4

  std::array<uint8_t, 4> As4() const;    // IPv4 (or mapped) bytes
  std::array<uint8_t, 16> As16() const;  // IPv4 as ::ffff:a.b.c.d
  int BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }

  bool IsUnspecified() const;       // 0.0.0.0, ::
  bool IsLoopback() const;          // 127/8, ::1
  bool IsMulticast() const;         // 224/4, ff00::/8
  bool IsLinkLocalUnicast() const;  // 169.254/16, fe80::/10
  bool IsPrivate() const;           // 10/8, 172.16/12, 192.168/16, fc00::/7

  // IPv4 dotted decimal; IPv6 in RFC 5952 compressed form (IPv4-mapped as
  // ::ffff:1.2.3.4) with "%zone"; "invalid IP" for the invalid address.
  std::string String() const;

  friend bool operator==(const IPAddr& a, const IPAddr& b) = default;
  friend bool operator<(const IPAddr& a, const IPAddr& b);

 private:
  enum class Kind : uint8_t { Invalid, V4, V6 };
  Kind kind_ = Kind::Invalid;
  std::array<uint8_t, 16> b_{};  // IPv4 is stored in the last 4 bytes
  std::string zone_;
};

class IPPrefix {
 public:
  IPPrefix() = default;
  IPPrefix(IPAddr addr, int bits);
  static std::optional<IPPrefix> Parse(std::string_view text);  // "172.20.10.0/28"
  bool IsValid() const { return bits_ >= 0; }
  bool Contains(const IPAddr& a) const;  // same family only; zone ignored
  const IPAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  std::string String() const;

 private:
  IPAddr addr_;
  int bits_ = -1;
};

struct IPAddrPort {
  IPAddr addr;
  uint16_t port = 0;

  bool IsValid() const { return addr.IsValid(); }
  // "203.0.113.5:443", "[2001:db8::1]:443"; "invalid AddrPort" without an address.
  std::string String() const;
  // "host:port" with a literal address ("[v6]:port" for IPv6).
  static std::optional<IPAddrPort> Parse(std::string_view text);

  friend bool operator==(const IPAddrPort& a, const IPAddrPort& b) = default;
};

// A decimal port 0-65535 (digits only). False when malformed.
bool ParsePort(std::string_view text, uint16_t& port);

// Splits "host:port" or "[host]:port" (host may be empty). False when malformed.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port);
// Joins host and port, bracketing a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace brivola::base

template <>
struct std::hash<brivola::base::IPAddr> {
  size_t operator()(const brivola::base::IPAddr& a) const noexcept;
};
template <>
struct std::hash<brivola::base::IPAddrPort> {
  size_t operator()(const brivola::base::IPAddrPort& a) const noexcept;
};
