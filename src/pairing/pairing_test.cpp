/*
 * Table-driven checks of the pairing module. They cover Rank's filtering and order, exact Encode
 * output for fixed tokens, and that NewToken gives distinct draws shown as 22 unpadded characters.
 * They also check that ParsePairing reads back whatever Encode writes, and the exact error text
 * for each malformed input. Cases run in order, and SCOPED_TRACE names the case that failed.
 */
#include "pairing/pairing.h"

#include <gtest/gtest.h>

namespace brivola::pairing {
namespace {

// A typo in a test address fails through EXPECT_TRUE. The candidate then gets an invalid IPAddr,
// which Rank drops like any other invalid candidate.
Candidate C(std::string iface, std::string_view addr) {
  auto a = base::IPAddr::Parse(addr);
  EXPECT_TRUE(a) << addr;
  return {std::move(iface), a.value_or(base::IPAddr())};
}

using Addrs = std::vector<std::string>;

TEST(Rank, Cases) {
  struct Case {
    const char* name;
    std::vector<Candidate> in;
    Addrs want;
  };
  // Each case names the rule it covers, and want is the exact ordered result, so order matters as
  // much as content.
  const Case cases[] = {
      {"hotspot interface only",
       {C("Ethernet", "192.168.1.20"), C("Wi-Fi", "172.20.10.2"), C("Wi-Fi", "fe80::1c%12"),
        C("Ethernet", "2001:db8::9")},
       {"172.20.10.2", "fe80::1c"}},
      {"global IPv6 cut to two, then private IPv4",
       {C("eth0", "2001:db8::5"), C("eth0", "2001:db8::6"), C("eth0", "2001:db8::7"), C("eth0", "192.168.1.20"),
        C("eth0", "10.0.0.5"), C("eth0", "fe80::1")},
       {"2001:db8::5", "2001:db8::6", "192.168.1.20", "10.0.0.5"}},
      {"zone dropped, IPv4 ahead of link-local", {C("eth0", "fe80::1%7"), C("eth0", "192.168.1.20")},
       {"192.168.1.20", "fe80::1"}},
      {"never offered",
       {C("a", "8.8.8.8"), C("a", "169.254.3.4"), C("a", "192.0.0.9"), C("a", "fd00::1"), C("a", "fc00::2"),
        C("a", "127.0.0.1"), C("a", "::1"), C("a", "224.0.0.251"), C("a", "ff02::1"), C("a", "0.0.0.0"),
        C("a", "::"), {"a", base::IPAddr()}, C("a", "172.32.0.1"), C("a", "10.1.2.3")},
       {"10.1.2.3"}},
      {"same address on two interfaces once", {C("eth0", "192.168.1.20"), C("wlan0", "192.168.1.20")},
       {"192.168.1.20"}},
      {"nothing", {}, {}},
      {"IPv4-mapped hotspot address counts as IPv4",
       {C("eth0", "10.0.0.7"), C("en0", "::ffff:172.20.10.3"), C("en0", "2001:db8::3")},
       {"2001:db8::3", "172.20.10.3"}},
      {"unnamed hotspot interface filters nothing", {C("", "172.20.10.4"), C("eth0", "192.168.1.20")},
       {"172.20.10.4", "192.168.1.20"}},
      {"outside the hotspot /28 is ordinary private", {C("Wi-Fi", "172.20.10.16"), C("Ethernet", "192.168.1.20")},
       {"172.20.10.16", "192.168.1.20"}},
      {"at most four",
       {C("e", "fe80::1"), C("e", "10.0.0.1"), C("e", "10.0.0.2"), C("e", "2001:db8::1"), C("e", "10.0.0.3"),
        C("e", "10.0.0.4")},
       {"2001:db8::1", "10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {"172.16/12 and 192.168/16 are private",
       {C("e", "172.31.255.1"), C("e", "172.15.0.1"), C("e", "192.168.0.1"), C("e", "192.169.0.1")},
       {"172.31.255.1", "192.168.0.1"}},
  };
  for (const auto& c : cases) {
    // The trace names the failing case, since all cases share one EXPECT_EQ.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Rank(c.in), c.want);
  }
}

// A token of bytes 0 to 15, so the encoded text is fixed and can be compared literally.
std::array<uint8_t, kTokenSize> seqToken() {
  std::array<uint8_t, kTokenSize> t{};
  for (size_t i = 0; i < t.size(); i++) t[i] = static_cast<uint8_t>(i);
  return t;
}

TEST(Encode, FieldsInOrder) {
  // Aggregate initialization follows the struct's member order: Addresses, TCPPort, UDPPort,
  // Token.
  Pairing p{{"2001:db8::5", "192.168.1.20"}, 50123, 50124, seqToken()};
  EXPECT_EQ(p.Encode(), "brivola-hotspot:1;t=50123;u=50124;k=AAECAwQFBgcICQoLDA0ODw;a=2001:db8::5,192.168.1.20");

  // Covers the extremes: the lowest and highest ports, an empty address list ending in "a=", and
  // an all-0xff token.
  Pairing ff{{}, 1, 65535, {}};
  ff.Token.fill(0xff);
  EXPECT_EQ(ff.Encode(), "brivola-hotspot:1;t=1;u=65535;k=_____________________w;a=");
}

TEST(NewToken, SixteenFreshBytesAsTwentyTwoCharacters) {
  auto a = NewToken(), b = NewToken();
  // Two equal draws would point to a source that does not vary.
  EXPECT_NE(a, b);
  Pairing p{{}, 1, 2, a};
  std::string text = p.Encode();
  // Adding 3 skips ";k=", and the length runs up to the start of ";a=", leaving only the token
  // text.
  std::string k = text.substr(text.find(";k=") + 3, text.find(";a=") - text.find(";k=") - 3);
  EXPECT_EQ(k.size(), 22u);
  // With no '=' padding, 16 bytes take exactly 22 characters, which ParsePairing's length rule
  // requires.
  EXPECT_EQ(k.find('='), std::string::npos);
}

TEST(ParsePairing, ReadsWhatEncodeWrites) {
  const Pairing cases[] = {
      {{"2001:db8::5", "2001:db8::6", "192.168.1.20", "fe80::1"}, 50123, 50124, NewToken()},
      {{"127.0.0.1"}, 1, 65535, seqToken()},
      {{}, 40000, 40001, NewToken()},
  };
  for (const auto& want : cases) {
    auto [got, err] = ParsePairing(want.Encode());
    ASSERT_FALSE(err) << err.Text();
    // The addresses are written in String()'s form because ParsePairing re-renders each one; any
    // other spelling would fail this comparison.
    EXPECT_EQ(got, want);
  }
}

TEST(ParsePairing, RejectsMalformedTexts) {
  // One valid token field reused by the cases, so each text breaks exactly one rule.
  const std::string k = ";k=AAECAwQFBgcICQoLDA0ODw";
  struct Case {
    std::string text, err;
  };
  const Case cases[] = {
      {"", "pairing: not a pairing text (it must begin with \"brivola-hotspot:\")"},
      {"brivola-hotspot:2;t=1;u=2" + k + ";a=", "pairing: unsupported format version (want \"brivola-hotspot:1;\")"},
      {"brivola-hotspot:1;u=2;t=1" + k + ";a=", "pairing: expected field t= (the fields are t, u, k, a in this order)"},
      {"brivola-hotspot:1;t=1;u=2" + k, "pairing: field k is not followed by ';'"},
      {"brivola-hotspot:1;t=1;u=2;a=" + k, "pairing: expected field k= (the fields are t, u, k, a in this order)"},
      {"brivola-hotspot:1;t=1;u=2" + k + ";a=10.0.0.1;x=1", "pairing: unexpected text after field a"},
      {"brivola-hotspot:1;t=0;u=2" + k + ";a=", "pairing: bad T port 0"},
      {"brivola-hotspot:1;t=080;u=2" + k + ";a=", "pairing: bad T port 080"},
      {"brivola-hotspot:1;t=65536;u=2" + k + ";a=", "pairing: bad T port 65536"},
      {"brivola-hotspot:1;t=1;u=+2" + k + ";a=", "pairing: bad U port +2"},
      {"brivola-hotspot:1;t=1;u=" + k + ";a=", "pairing: bad U port "},
      {"brivola-hotspot:1;t=1;u=2;k=AAECAwQFBgcICQoLDA0ODw==;a=",
       "pairing: the token must be 22 base64url characters (16 bytes)"},
      {"brivola-hotspot:1;t=1;u=2;k=AAECAwQFBgcICQoLDA0O;a=",
       "pairing: the token must be 22 base64url characters (16 bytes)"},
      {"brivola-hotspot:1;t=1;u=2;k=AAECAwQFBgcICQoLDA0OD+;a=",
       "pairing: the token must be 22 base64url characters (16 bytes)"},
      {"brivola-hotspot:1;t=1;u=2" + k + ";a=10.0.0.1,", "pairing: empty entry in the address list"},
      {"brivola-hotspot:1;t=1;u=2" + k + ";a=10.0.0.1, 10.0.0.2", "pairing: bad address \" 10.0.0.2\""},
      {"brivola-hotspot:1;t=1;u=2" + k + ";a=pc.local", "pairing: bad address \"pc.local\""},
      {"brivola-hotspot:1;t=1;u=2" + k + ";a=fe80::1%eth0", "pairing: bad address \"fe80::1%eth0\""},
      {"brivola-hotspot:1;t=1;u=2" + k + ";a=10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5",
       "pairing: more than 4 addresses"},
      {"brivola-hotspot:1;t=1;u=2" + k + ";a=10.0.0.1\n", "pairing: bad address \"10.0.0.1\n\""},
  };
  // Each text must fail with its exact message, so the wording of the errors is part of the tested
  // behaviour.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [p, err] = ParsePairing(c.text);
    // An ASSERT ends the whole test at the first text that parses, skipping the remaining cases.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.err);
  }
}

}  // namespace
}  // namespace brivola::pairing
