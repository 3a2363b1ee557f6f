/*
 * Turns the PC's local addresses, two ports and a random token into one line of pairing text, and
 * reads such text back strictly. Rank filters and orders the candidates, NewToken draws the
 * secret, and Encode joins them in the fixed field order t, u, k, a. ParsePairing consumes the
 * same order field by field with takeField, then validates each value. The prefix objects are
 * built once, on first use, and shared by every Rank call.
 */
#include "pairing/pairing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/base64.h"
#include "base/random.h"

namespace brivola::pairing {
namespace {

constexpr std::string_view kPrefix = "brivola-hotspot:1;";
// One limit shared by Rank's output and by the address list that ParsePairing accepts.
constexpr size_t kMaxAddresses = 4;

const base::IPPrefix& hotspotPrefix() {
  static const base::IPPrefix p = *base::IPPrefix::Parse("172.20.10.0/28");
  return p;
}
const base::IPPrefix& ipv4LinkLocal() {
  static const base::IPPrefix p = *base::IPPrefix::Parse("169.254.0.0/16");
  return p;
}
const base::IPPrefix& ietfProtocol() {
  static const base::IPPrefix p = *base::IPPrefix::Parse("192.0.0.0/24");
  return p;
}
const base::IPPrefix& uniqueLocal() {
  static const base::IPPrefix p = *base::IPPrefix::Parse("fc00::/7");
  return p;
}

bool isPrivate4(const base::IPAddr& a) {
  auto b = a.As4();
  // The 172 case keeps second bytes 16 to 31: 172.31 gives 31 & 0xf0 = 16 and is kept; 172.32
  // gives 32 & 0xf0 = 32 and is not private.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

// Decimal 1-65535, no sign, no leading zero.
bool parsePort(std::string_view s, uint16_t& port) {
  // Allowing at most 5 digits keeps v below 100000, so the uint32 cannot overflow before the range
  // check. A leading '0' also rejects "0" itself.
  if (s.empty() || s.size() > 5 || s[0] == '0') return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// Takes "<name>=<value>" up to the next ';' (or the end when last).
base::Error takeField(std::string_view& rest, char name, bool last, std::string_view& value) {
  // rest is consumed in place, so the calls must come in field order. An empty value such as "u=;"
  // passes here and is left for the value checks to reject.
  if (rest.size() < 2 || rest[0] != name || rest[1] != '=') {
    return base::Errorf("pairing: expected field %c= (the fields are t, u, k, a in this order)", name);
  }
  rest.remove_prefix(2);
  size_t semi = rest.find(';');
  // The last field must run to the end of the text; any further ';' means extra fields.
  if (last) {
    if (semi != std::string_view::npos) return base::Errorf("pairing: unexpected text after field %c", name);
    value = rest;
    rest = {};
    return base::Error();
  }
  if (semi == std::string_view::npos) return base::Errorf("pairing: field %c is not followed by ';'", name);
  value = rest.substr(0, semi);
  rest.remove_prefix(semi + 1);
  return base::Error();
}

}  // namespace

std::string Pairing::Encode() const {
  // Encode checks nothing. A zero port or more than four addresses produces text that ParsePairing
  // then rejects.
  std::string out = base::Sprintf("brivola-hotspot:1;t=%u;u=%u;k=", unsigned(TCPPort), unsigned(UDPPort));
  out += base::Base64URLEncode(Token);
  out += ";a=";
  for (size_t i = 0; i < Addresses.size(); i++) {
    if (i > 0) out += ',';
    out += Addresses[i];
  }
  return out;
}

std::vector<std::string> Rank(const std::vector<Candidate>& candidates) {
  std::string hotspot;
  for (const auto& c : candidates) {
    base::IPAddr a = c.Addr.Unmap();
    // The hotspot interface is the first one holding an IPv4 address inside the /28, mapped forms
    // included thanks to Unmap. A candidate with an empty interface name leaves hotspot empty, so
    // nothing is filtered.
    if (a.Is4() && hotspotPrefix().Contains(a)) {
      hotspot = c.Interface;
      break;
    }
  }

  std::vector<std::string> global, v4, linkLocal;
  for (const auto& c : candidates) {
    if (!hotspot.empty() && c.Interface != hotspot) continue;
    // The zone is dropped so link-local addresses are offered without it: fe80::1%7 becomes
    // fe80::1.
    base::IPAddr a = c.Addr.Unmap().WithZone("");
    if (!a.IsValid() || a.IsLoopback() || a.IsUnspecified() || a.IsMulticast()) continue;
    if (a.Is4()) {
      if (ipv4LinkLocal().Contains(a) || ietfProtocol().Contains(a)) continue;
      if (isPrivate4(a)) v4.push_back(a.String());
    } else if (a.IsLinkLocalUnicast()) {
      linkLocal.push_back(a.String());
    } else if (!uniqueLocal().Contains(a)) {
      global.push_back(a.String());
    }
  }
  // Capping before the merge leaves at least two of the four places for IPv4 and link-local
  // addresses.
  if (global.size() > 2) global.resize(2);

  std::vector<std::string> out;
  for (const auto* list : {&global, &v4, &linkLocal}) {
    for (const auto& text : *list) {
      if (out.size() == kMaxAddresses) return out;
      bool seen = false;
      // The same text seen on two interfaces is kept once, at its first position.
      for (const auto& t : out) seen = seen || t == text;
      if (!seen) out.push_back(text);
    }
  }
  return out;
}

std::array<uint8_t, kTokenSize> NewToken() {
  std::array<uint8_t, kTokenSize> t{};
  if (base::Error err = base::RandomBytes(t)) {
    std::fprintf(stderr, "pairing: no cryptographic random source: %s\n", err.Text().c_str());
    // Stopping here rather than returning a token that was not drawn from the random source.
    std::abort();
  }
  return t;
}

std::pair<Pairing, base::Error> ParsePairing(std::string_view text) {
  Pairing p;
  // Two checks, so that foreign text and an unsupported format version get different messages.
  if (!text.starts_with("brivola-hotspot:")) {
    return {{}, base::NewError("pairing: not a pairing text (it must begin with \"brivola-hotspot:\")")};
  }
  if (!text.starts_with(kPrefix)) {
    return {{}, base::NewError("pairing: unsupported format version (want \"brivola-hotspot:1;\")")};
  }
  std::string_view rest = text.substr(kPrefix.size());
  std::string_view t, u, k, a;
  if (auto err = takeField(rest, 't', false, t)) return {{}, err};
  if (auto err = takeField(rest, 'u', false, u)) return {{}, err};
  if (auto err = takeField(rest, 'k', false, k)) return {{}, err};
  if (auto err = takeField(rest, 'a', true, a)) return {{}, err};

  if (!parsePort(t, p.TCPPort)) {
    return {{}, base::Errorf("pairing: bad T port %.*s", static_cast<int>(t.size()), t.data())};
  }
  if (!parsePort(u, p.UDPPort)) {
    return {{}, base::Errorf("pairing: bad U port %.*s", static_cast<int>(u.size()), u.data())};
  }
  auto [token, err] = base::Base64URLDecode(k);
  // The decoded token must be exactly kTokenSize bytes long.
  if (err || token.size() != kTokenSize) {
    return {{}, base::NewError("pairing: the token must be 22 base64url characters (16 bytes)")};
  }
  std::copy(token.begin(), token.end(), p.Token.begin());

  // An empty list is a valid code (no usable address); otherwise every entry
  // between the commas must be a literal address.
  if (!a.empty()) {
    size_t start = 0;
    while (true) {
      size_t comma = a.find(',', start);
      // Entries are split on commas. A trailing comma leaves an empty final entry, which is
      // rejected below.
      std::string_view one = a.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      if (one.empty()) return {{}, base::NewError("pairing: empty entry in the address list")};
      auto addr = base::IPAddr::Parse(one);
      if (!addr || !addr->Zone().empty()) {
        return {{}, base::Errorf("pairing: bad address \"%.*s\"", static_cast<int>(one.size()), one.data())};
      }
      // Checked before appending, so the fifth entry is the one that fails.
      if (p.Addresses.size() == kMaxAddresses) {
        return {{}, base::Errorf("pairing: more than %zu addresses", kMaxAddresses)};
      }
      // Stored in String()'s form, so a parsed entry can be spelled differently from the input
      // text.
      p.Addresses.push_back(addr->String());
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return {std::move(p), base::Error()};
}

}  // namespace brivola::pairing
