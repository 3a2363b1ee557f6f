// The pairing code: which addresses the phone should try, in which order, and
// the text that tells the phone the two ports and the token.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace brivola::pairing {

inline constexpr size_t kTokenSize = 16;

// One local address offered by the platform.
struct Candidate {
  std::string Interface;  // the interface that holds the address
  base::IPAddr Addr;
};

// The content of one pairing code.
struct Pairing {
  std::vector<std::string> Addresses;  // ranked, at most 4
  uint16_t TCPPort = 0;                // T channel's listening port
  uint16_t UDPPort = 0;                // U channel's listening port (also TCP)
  std::array<uint8_t, kTokenSize> Token{};

  // "brivola-hotspot:1;t=<T port>;u=<U port>;k=<token, base64url>;a=<a,b,...>"
  std::string Encode() const;

  friend bool operator==(const Pairing&, const Pairing&) = default;
};

// Picks and orders at most 4 addresses for the code: only the phone hotspot's
// interface when the PC is on one; global IPv6 (at most 2), then private IPv4,
// then IPv6 link-local; nothing the phone could not or should not reach.
std::vector<std::string> Rank(const std::vector<Candidate>& candidates);

// 16 bytes from the system's cryptographic random source. Without one the
// program cannot keep its promise of a secret token, so it stops.
std::array<uint8_t, kTokenSize> NewToken();

// Reads a pairing text strictly (the phone's side): exact prefix and field
// order, decimal ports 1-65535 without leading zeros, a 22-character token,
// at most 4 literal addresses without zones. Errors begin with "pairing: ".
std::pair<Pairing, base::Error> ParsePairing(std::string_view text);

}  // namespace brivola::pairing
