/*
 * Unit tests for the IP value types, driven mostly by tables of input text and expected results
 * that go through the public parsing, printing, classification, ordering, hashing and host-port
 * helpers. Several tests feed the printed form back into the parser, so printing and parsing are
 * checked against each other. The helper P parses text that a test expects to be well formed. If
 * that text does not parse, P records a failure and returns the invalid address, so a bad table
 * entry shows up as a failed expectation rather than a crash.
 */
#include "base/ip.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace brivola::base {
namespace {

// Returns the invalid address when parsing fails so that the calling test keeps running;
// EXPECT_TRUE has already reported the offending text.
IPAddr P(std::string_view s) {
  auto a = IPAddr::Parse(s);
  EXPECT_TRUE(a.has_value()) << s;
  return a.value_or(IPAddr());
}

// Checks RFC 5952 output: the longest run of zero groups becomes ::, the first run wins a tie, and
// a lone zero group stays as 0.
TEST(IPAddr, ParseAndPrintCanonically) {
  struct Case {
    const char* in;
    const char* out;  // RFC 5952 text
    int bits;
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"203.0.113.5", "203.0.113.5", 32},
      {"10.0.0.1", "10.0.0.1", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"1::", "1::", 128},
      {"2001:DB8::1", "2001:db8::1", 128},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},      // first of equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 128},            // longest run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},  // a single zero group stays
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 128},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", 128},
      {"fe80::1%eth0", "fe80::1%eth0", 128},
      {"fe80::1%7", "fe80::1%7", 128},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128},
      {"::FFFF:102:304", "::ffff:1.2.3.4", 128},
      {"::1.2.3.4", "::102:304", 128},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", 128},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128},
      {"0:0:0:0:0:0:0:0", "::", 128},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
  };
  // Each input must parse, print the expected text and report its family's bit length, and the
  // printed text must parse back to an equal value, zone included.
  for (const auto& c : cases) {
    auto a = IPAddr::Parse(c.in);
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->String(), c.out) << c.in;
    EXPECT_EQ(a->BitLen(), c.bits) << c.in;
    // The printed form parses back to the same value.
    EXPECT_EQ(IPAddr::Parse(a->String()), a) << c.in;
  }
}

TEST(IPAddr, RejectsMalformedText) {
  // The IPv4 entries cover leading zeros, octets above 255, too few or too many parts, surrounding
  // spaces, hex and a zone. The IPv6 entries cover stray or doubled ::, wrong group counts, groups
  // over four hex digits, an empty zone, brackets, and a malformed or misplaced dotted tail.
  const char* bad[] = {
      "", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.04", "01.2.3.4", "1.2.3.-1", "1.2.3.4 ",
      " 1.2.3.4", "1..2.3", "1.2.3.", "1.2.3.4%eth0", "0x1.2.3.4", "1.2.3.1000",
      ":", ":::", "1:::2", "1::2::3", ":1::2", "1::2:", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8", "12345::", "g::1", "fe80::1%", "1.2.3.4::",
      "::ffff:1.2.3", "::ffff:1.2.3.256", "::ffff:1.2.3.04", "1:2:3:4:5:6:7:1.2.3.4",
      "::1.2.3.4:5", "[::1]", "1:2:3:4:5:6:7:8%", "::1.2.3.4.5",
  };
  for (const char* s : bad) EXPECT_FALSE(IPAddr::Parse(s).has_value()) << s;
}

// IPv4 and IPv4-mapped IPv6 stay distinct values, and Unmap, From4, From16, As4 and As16 convert
// between them; zones attach only to IPv6.
TEST(IPAddr, FamiliesMappingAndZones) {
  IPAddr v4 = IPAddr::V4(192, 0, 2, 1);
  IPAddr mapped = P("::ffff:192.0.2.1");
  EXPECT_TRUE(v4.Is4());
  EXPECT_FALSE(v4.Is4In6());
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_NE(v4, mapped);  // different families are different values
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_EQ(P("2001:db8::1").Unmap(), P("2001:db8::1"));
  EXPECT_EQ(IPAddr::From16(v4.As16()), mapped);  // From16 keeps IPv6
  EXPECT_EQ(mapped.As4(), (std::array<uint8_t, 4>{192, 0, 2, 1}));
  EXPECT_EQ(IPAddr::From4({192, 0, 2, 1}), v4);

  // WithZone on IPv4 returns a value equal to the original with an empty Zone(), so the zone is
  // not stored at all.
  EXPECT_EQ(v4.WithZone("eth0"), v4);
  EXPECT_EQ(v4.WithZone("eth0").Zone(), "");
  IPAddr ll = P("fe80::1").WithZone("eth0");
  EXPECT_EQ(ll.String(), "fe80::1%eth0");
  EXPECT_EQ(ll, P("fe80::1%eth0"));
  // The zone is part of the value, so the same bytes with and without a zone compare unequal.
  EXPECT_NE(ll, P("fe80::1"));
  // An empty zone removes it, and the text loses its %suffix.
  EXPECT_EQ(ll.WithZone("").String(), "fe80::1");

  // A default-constructed address is the invalid one: BitLen 0 and a fixed text.
  IPAddr none;
  EXPECT_FALSE(none.IsValid());
  EXPECT_EQ(none.String(), "invalid IP");
  EXPECT_EQ(none.BitLen(), 0);
}

TEST(IPAddr, Classification) {
  struct Case {
    const char* addr;
    bool unspecified, loopback, multicast, linkLocal, priv;
  };
  const Case cases[] = {
      {"0.0.0.0", true, false, false, false, false},
      {"::", true, false, false, false, false},
      {"127.0.0.1", false, true, false, false, false},
      {"127.255.0.9", false, true, false, false, false},
      {"::1", false, true, false, false, false},
      {"::ffff:127.0.0.1", false, true, false, false, false},
      {"::2", false, false, false, false, false},
      {"224.0.0.251", false, false, true, false, false},
      {"239.255.255.250", false, false, true, false, false},
      {"ff02::1", false, false, true, false, false},
      {"169.254.10.1", false, false, false, true, false},
      {"fe80::1", false, false, false, true, false},
      {"febf::1", false, false, false, true, false},
      {"fec0::1", false, false, false, false, false},
      {"10.1.2.3", false, false, false, false, true},
      {"172.16.0.1", false, false, false, false, true},
      {"172.31.255.255", false, false, false, false, true},
      {"172.32.0.1", false, false, false, false, false},
      {"172.15.0.1", false, false, false, false, false},
      {"192.168.1.1", false, false, false, false, true},
      {"192.169.1.1", false, false, false, false, false},
      {"fc00::1", false, false, false, false, true},
      {"fdff::1", false, false, false, false, true},
      {"fe00::1", false, false, false, false, false},
      {"8.8.8.8", false, false, false, false, false},
      {"2001:db8::1", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    IPAddr a = P(c.addr);
    EXPECT_EQ(a.IsUnspecified(), c.unspecified) << c.addr;
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.addr;
    EXPECT_EQ(a.IsMulticast(), c.multicast) << c.addr;
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.linkLocal) << c.addr;
    EXPECT_EQ(a.IsPrivate(), c.priv) << c.addr;
  }
  // The invalid address belongs to no class.
  IPAddr none;
  EXPECT_FALSE(none.IsUnspecified() || none.IsLoopback() || none.IsMulticast() ||
               none.IsLinkLocalUnicast() || none.IsPrivate());
}

TEST(IPAddr, OrderAndHash) {
  // Invalid sorts first, then IPv4, then IPv6; within a family by bytes, then zone.
  std::vector<IPAddr> sorted = {IPAddr(),          P("1.2.3.4"),        P("1.2.3.5"),   P("9.0.0.0"),
                                P("::"),           P("::ffff:1.2.3.4"), P("fe80::1"),   P("fe80::1%a"),
                                P("fe80::1%b")};
  // Each neighbour pair is checked in both directions, so the order is strict between adjacent
  // entries.
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_TRUE(sorted[i] < sorted[i + 1]) << sorted[i].String() << " < " << sorted[i + 1].String();
    EXPECT_FALSE(sorted[i + 1] < sorted[i]);
  }
  // All nine values are unequal, so the set keeps nine entries; this also shows that
  // std::hash<IPAddr> works as a container hash.
  std::unordered_set<IPAddr> set(sorted.begin(), sorted.end());
  EXPECT_EQ(set.size(), sorted.size());
  EXPECT_EQ(set.count(P("1.2.3.4")), 1u);
  // Two spellings of the same address parse to equal values and must therefore hash alike.
  EXPECT_EQ(std::hash<IPAddr>()(P("::1")), std::hash<IPAddr>()(P("0::0:1")));
  std::unordered_set<IPAddrPort> ports = {{P("1.2.3.4"), 80}, {P("1.2.3.4"), 81}, {P("1.2.3.4"), 80}};
  EXPECT_EQ(ports.size(), 2u);
}

TEST(IPPrefix, ParseContainsAndPrint) {
  auto p = IPPrefix::Parse("172.20.10.0/28");
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->IsValid());
  EXPECT_EQ(p->Bits(), 28);
  EXPECT_EQ(p->Addr(), P("172.20.10.0"));
  EXPECT_EQ(p->String(), "172.20.10.0/28");

  struct Case {
    const char* prefix;
    const char* addr;
    bool contains;
  };
  const Case cases[] = {
      {"172.20.10.0/28", "172.20.10.0", true},
      {"172.20.10.0/28", "172.20.10.15", true},
      {"172.20.10.0/28", "172.20.10.16", false},
      {"172.20.10.0/28", "::ffff:172.20.10.1", false},  // other family
      {"10.0.0.0/8", "10.255.0.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"0.0.0.0/0", "203.0.113.5", true},
      {"0.0.0.0/0", "::1", false},
      {"203.0.113.5/32", "203.0.113.5", true},
      {"203.0.113.5/32", "203.0.113.4", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/32", "1.2.3.4", false},
      {"fe80::/10", "fe80::1%eth0", true},  // zone ignored
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"::/0", "2001:db8::1", true},
      {"2001:db8::1/128", "2001:db8::1", true},
      {"2001:db8::1/128", "2001:db8::2", false},
      {"2001:db8::/33", "2001:db8:8000::", false},
      {"2001:db8::/33", "2001:db8:7fff::", true},
  };
  for (const auto& c : cases) {
    auto pr = IPPrefix::Parse(c.prefix);
    ASSERT_TRUE(pr.has_value()) << c.prefix;
    EXPECT_EQ(pr->Contains(P(c.addr)), c.contains) << c.prefix << " " << c.addr;
  }

  // Each of these must be rejected: no length, a length past the family's bit count, an empty,
  // negative or zero-padded length, two slashes, a zone, a non-address, a missing address, or a
  // space.
  const char* bad[] = {"172.20.10.0", "172.20.10.0/33", "::/129", "1.2.3.4/", "1.2.3.4/-1",
                       "1.2.3.4/08", "1.2.3.4/8/8", "fe80::1%eth0/64", "x/8", "/8", "1.2.3.4/ 8"};
  for (const char* s : bad) EXPECT_FALSE(IPPrefix::Parse(s).has_value()) << s;

  // These checks require a default prefix to be invalid, contain nothing and print a fixed text.
  // They also require the constructor to give an invalid prefix for 33 bits on IPv4 and for the
  // invalid address.
  IPPrefix none;
  EXPECT_FALSE(none.IsValid());
  EXPECT_FALSE(none.Contains(P("1.2.3.4")));
  EXPECT_EQ(none.String(), "invalid Prefix");
  EXPECT_FALSE(IPPrefix(P("1.2.3.4"), 33).IsValid());
  EXPECT_FALSE(IPPrefix(IPAddr(), 0).IsValid());
}

TEST(IPAddrPort, PrintAndParse) {
  // IPv6 addresses, whether plain, zoned or mapped, are bracketed so that the port's colon is
  // unambiguous.
  EXPECT_EQ((IPAddrPort{P("203.0.113.5"), 443}).String(), "203.0.113.5:443");
  EXPECT_EQ((IPAddrPort{P("2001:db8::1"), 443}).String(), "[2001:db8::1]:443");
  EXPECT_EQ((IPAddrPort{P("fe80::1%eth0"), 80}).String(), "[fe80::1%eth0]:80");
  EXPECT_EQ((IPAddrPort{P("::ffff:1.2.3.4"), 0}).String(), "[::ffff:1.2.3.4]:0");
  EXPECT_EQ(IPAddrPort{}.String(), "invalid AddrPort");
  EXPECT_FALSE(IPAddrPort{}.IsValid());

  // Each accepted string must print back exactly as given, so the port and address are kept in
  // canonical form.
  const char* good[] = {"203.0.113.5:443", "[2001:db8::1]:443", "[fe80::1%eth0]:80", "0.0.0.0:0",
                        "[::]:65535"};
  for (const char* s : good) {
    auto ap = IPAddrPort::Parse(s);
    ASSERT_TRUE(ap.has_value()) << s;
    EXPECT_EQ(ap->String(), s);
  }
  // Each of these must be rejected: no port, an empty or out-of-range port, unbracketed IPv6 (so
  // 2001:db8::1:80 has no port), IPv4 in brackets, no colon after ], a non-digit port, a host
  // name, an empty host and a negative port.
  const char* bad[] = {"203.0.113.5", "203.0.113.5:", "203.0.113.5:65536", "2001:db8::1:80",
                       "[1.2.3.4]:80", "[::1]80", "[::1]:8x", "host:80", ":80", "1.2.3.4:-1"};
  for (const char* s : bad) EXPECT_FALSE(IPAddrPort::Parse(s).has_value()) << s;
}

TEST(HostPort, SplitAndJoin) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  // Unlike IPAddrPort::Parse, splitting allows an empty host or port and strips the brackets. It
  // fails on a missing port, several unbracketed colons, a missing ], anything but : after ], or a
  // stray bracket.
  const Case cases[] = {
      {"example.com:80", true, "example.com", "80"},
      {"1.2.3.4:443", true, "1.2.3.4", "443"},
      {"[::1]:53", true, "::1", "53"},
      {"[fe80::1%eth0]:80", true, "fe80::1%eth0", "80"},
      {":5000", true, "", "5000"},
      {"[]:80", true, "", "80"},
      {"host:", true, "host", ""},
      {"host", false, "", ""},
      {"::1:80", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]:80:90", false, "", ""},
      {"[::1]x:80", false, "", ""},
      {"[::1:80", false, "", ""},
      {"a[b]:80", false, "", ""},
      {"host:8]0", false, "", ""},
  };
  for (const auto& c : cases) {
    // The outputs start as sentinels and are compared only when the split succeeds, because the
    // cases require no particular contents after a failure.
    std::string host = "unchanged", port = "unchanged";
    EXPECT_EQ(SplitHostPort(c.in, host, port), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    }
  }
  EXPECT_EQ(JoinHostPort("example.com", "80"), "example.com:80");
  EXPECT_EQ(JoinHostPort("::1", "53"), "[::1]:53");
  EXPECT_EQ(JoinHostPort("", "5000"), ":5000");
  std::string h, p;
  // A zoned IPv6 host that is joined and then split again comes back unchanged.
  ASSERT_TRUE(SplitHostPort(JoinHostPort("fe80::1%eth0", "80"), h, p));
  EXPECT_EQ(h, "fe80::1%eth0");
  EXPECT_EQ(p, "80");
}

}  // namespace
}  // namespace brivola::base
