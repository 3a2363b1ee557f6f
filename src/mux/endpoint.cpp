/*
 * Builds, prints, encodes and decodes the destinations of mux streams and formats the phone's
 * refusals. IPEndpoint and DomainEndpoint normalise their input so that encode chooses the form: a
 * name (type 3), IPv4 (type 1) or IPv6 (type 4), each behind a reserved zero byte and followed by
 * a big-endian port. decodeEndpoint reverses this and returns how many bytes it used, so the
 * caller can read whatever follows. OpenError joins a destination and a status byte into text
 * through StatusText.
 */
#include "mux/endpoint.h"

#include <algorithm>
#include <array>
#include <string>

#include "mux/frame.h"

namespace brivola::mux {

std::string Endpoint::String() const {
  // Without a name the address text is used, which for an empty endpoint is "invalid AddrPort".
  if (Domain.empty()) return base::IPAddrPort{Addr, Port}.String();
  return base::JoinHostPort(Domain, std::to_string(Port));
}

Endpoint IPEndpoint(const base::IPAddr& addr, uint16_t port) {
  Endpoint e;
  e.Addr = addr.Unmap().WithZone("");
  e.Port = port;
  return e;
}

std::pair<Endpoint, base::Error> DomainEndpoint(std::string_view host, uint16_t port) {
  if (auto ip = base::IPAddr::Parse(host)) return {IPEndpoint(*ip, port), base::Error()};
  // The 255 limit matches the single length byte in encode.
  if (host.empty() || host.size() > 255) {
    return {Endpoint{}, base::Errorf("mux: host name length %d out of range", static_cast<int>(host.size()))};
  }
  Endpoint e;
  e.Domain = std::string(host);
  e.Port = port;
  return {std::move(e), base::Error()};
}

std::pair<std::vector<uint8_t>, base::Error> encode(const Endpoint& e) {
  std::vector<uint8_t> b;
  if (!e.Domain.empty()) {
    if (e.Domain.size() > 255) return {{}, base::NewError("mux: host name too long")};
    b.reserve(5 + e.Domain.size() + 4);
    b.push_back(0);
    b.push_back(3);
    b.push_back(static_cast<uint8_t>(e.Domain.size()));
    b.insert(b.end(), e.Domain.begin(), e.Domain.end());
  } else if (e.Addr.Is4()) {
    auto a = e.Addr.As4();
    b.reserve(8 + 4);
    b.push_back(0);
    b.push_back(1);
    b.insert(b.end(), a.begin(), a.end());
  } else if (e.Addr.Is6()) {
    auto a = e.Addr.As16();
    b.reserve(20 + 4);
    b.push_back(0);
    b.push_back(4);
    b.insert(b.end(), a.begin(), a.end());
  } else {
    return {{}, base::NewError("mux: endpoint has no address")};
  }
  // Big-endian: port 443 is written as 0x01 0xbb.
  b.push_back(static_cast<uint8_t>(e.Port >> 8));
  b.push_back(static_cast<uint8_t>(e.Port));
  return {std::move(b), base::Error()};
}

std::tuple<Endpoint, size_t, base::Error> decodeEndpoint(std::span<const uint8_t> b) {
  auto truncated = [] { return std::tuple<Endpoint, size_t, base::Error>{Endpoint{}, 0, base::NewError("mux: truncated endpoint")}; };
  // Four bytes is less than any type needs and guarantees b[1] and b[2] can be read; the reserved
  // b[0] is never checked.
  if (b.size() < 4) return truncated();
  Endpoint e;
  switch (b[1]) {
    case 1: {
      if (b.size() < 8) return truncated();
      e.Addr = base::IPAddr::V4(b[2], b[3], b[4], b[5]);
      e.Port = getU16(b.data() + 6);
      return {std::move(e), 8, base::Error()};
    }
    case 4: {
      if (b.size() < 20) return truncated();
      std::array<uint8_t, 16> a;
      std::copy(b.begin() + 2, b.begin() + 18, a.begin());
      e.Addr = base::IPAddr::From16(a);
      e.Port = getU16(b.data() + 18);
      return {std::move(e), 20, base::Error()};
    }
    case 3: {
      size_t n = b[2];
      // Example: length 10 with only 7 bytes present gives 7 < 15, truncated.
      if (b.size() < 5 || b.size() < n + 5) return truncated();
      e.Domain.assign(reinterpret_cast<const char*>(b.data() + 3), n);
      e.Port = getU16(b.data() + 3 + n);
      // Used bytes: three leading bytes, the name, two port bytes.
      return {std::move(e), n + 5, base::Error()};
    }
    default:
      return {Endpoint{}, 0, base::Errorf("mux: unknown address type 0x%02x", b[1])};
  }
}

// Port 49002 encodes as 0xbf 0x6a.
Endpoint ProbeEndpoint() { return IPEndpoint(base::IPAddr::V4(198, 18, 0, 1), kProbePort); }

const char* StatusText(uint8_t status) {
  switch (status) {
    case kStatusHostUnreachable: return "host unreachable";
    case kStatusConnectionRefused: return "connection refused";
    default: return "general failure";
  }
}

std::string OpenError::Message() const {
  return base::Sprintf("mux: phone could not open %s: %s", Dest.String().c_str(), StatusText(Status));
}

base::Error NewOpenError(const Endpoint& dest, uint8_t status) {
  return base::Error(std::make_shared<OpenError>(dest, status));
}

const char* String(Kind k) { return k == Kind::U ? "U" : "T"; }

}  // namespace brivola::mux
