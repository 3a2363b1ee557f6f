// Destinations of mux streams, their encoding inside SYN, the refusal error
// and the channel kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace brivola::mux {

// A destination: an IP address or a host name (1 to 255 bytes), and a port.
// A non-empty Domain wins over Addr.
struct Endpoint {
  base::IPAddr Addr;
  std::string Domain;
  uint16_t Port = 0;

  // "203.0.113.5:443", "[2001:db8::1]:443", "example.com:443", "[a:b]:80";
  // "invalid AddrPort" without a name or an address.
  std::string String() const;

  friend bool operator==(const Endpoint& a, const Endpoint& b) = default;
};

// An address endpoint: an IPv4-mapped address becomes plain IPv4, a zone is dropped.
Endpoint IPEndpoint(const base::IPAddr& addr, uint16_t port);
// An endpoint for a host text: an IP literal (with or without zone) becomes an
// address endpoint, anything else of 1 to 255 bytes a name, unchanged.
std::pair<Endpoint, base::Error> DomainEndpoint(std::string_view host, uint16_t port);

// The SOCKS5-style encoding: reserved 0, type (1 IPv4, 3 name, 4 IPv6),
// address, port.
std::pair<std::vector<uint8_t>, base::Error> encode(const Endpoint& e);
// Decodes an endpoint at the start of b: the endpoint, the bytes it used, an error.
std::tuple<Endpoint, size_t, base::Error> decodeEndpoint(std::span<const uint8_t> b);

// Answered by the phone itself on the T channel with "BV-PROBE ..." and FIN.
Endpoint ProbeEndpoint();
inline constexpr uint16_t kProbePort = 49002;

// SYN_ACK status bytes.
inline constexpr uint8_t kStatusOK = 0;
inline constexpr uint8_t kStatusGeneralFailure = 1;
inline constexpr uint8_t kStatusHostUnreachable = 2;
inline constexpr uint8_t kStatusConnectionRefused = 3;

// A stream open that the phone refused. Test for it with err.As<OpenError>().
class OpenError : public base::ErrorImpl {
 public:
  OpenError(Endpoint dest, uint8_t status) : Dest(std::move(dest)), Status(status) {}
  // "mux: phone could not open %s: %s"
  std::string Message() const override;

  Endpoint Dest;
  uint8_t Status;
};

base::Error NewOpenError(const Endpoint& dest, uint8_t status);
// "host unreachable", "connection refused", or "general failure" for any other value.
const char* StatusText(uint8_t status);

// The channel: T (0) carries TCP flows, U (1) UDP flows.
enum class Kind : uint8_t { T = 0, U = 1 };
// "U" for U, "T" for any other value.
const char* String(Kind k);

}  // namespace brivola::mux
