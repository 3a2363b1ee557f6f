// Wire format: frame headers, endpoint encoding and the texts callers see.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mux/endpoint.h"
#include "mux/frame.h"

namespace brivola::mux {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Frame, ReadsHeaderAndPayload) {
  struct Case {
    const char* name;
    Bytes in;
    frameType type;
    uint32_t id;
    Bytes payload;
  };
  // Header layout: version 1, type, four id bytes, two length bytes. The SYN_ACK case has another
  // header after its one payload byte, which readFrame leaves unread.
  const Case cases[] = {
      {"empty DATA for stream 5", {1, 3, 0, 0, 0, 5, 0, 0}, frameType::DATA, 5, {}},
      {"RST with a big id", {1, 6, 0xfe, 0xdc, 0xba, 0x98, 0, 0}, frameType::RST, 0xfedcba98, {}},
      {"WINDOW_UPDATE", {1, 4, 0, 0, 0, 1, 0, 4, 0, 1, 0, 0}, frameType::WINDOW_UPDATE, 1, {0, 1, 0, 0}},
      {"SYN_ACK with trailing frame", {1, 2, 0, 0, 0, 7, 0, 1, 0, 1, 5, 0, 0, 0, 7, 0, 0}, frameType::SYN_ACK, 7, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BytesReader r(c.in);
    auto [f, err] = readFrame(r);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(f.type, c.type);
    EXPECT_EQ(f.id, c.id);
    EXPECT_EQ(f.payload, c.payload);
  }
}

TEST(Frame, LargestPayloadRoundTrips) {
  Bytes payload(65535);
  // i*7 truncated to a byte makes a payload whose bytes are not all alike.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> buf = {0xaa};  // appendFrame appends behind what is there
  appendFrame(buf, frameType::DATA, 0x01020304, payload);
  // One byte already present, eight header bytes and the payload.
  ASSERT_EQ(buf.size(), 1 + 8 + 65535u);
  // The id 0x01020304 is written as 1, 2, 3, 4 and the length 65535 as 0xff 0xff.
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 9), (Bytes{0xaa, 1, 3, 1, 2, 3, 4, 0xff, 0xff}));
  // The leading 0xaa is skipped so that reading starts at the header.
  BytesReader r(std::span<const uint8_t>(buf).subspan(1));
  auto [f, err] = readFrame(r);
  ASSERT_FALSE(err);
  EXPECT_EQ(f.payload, payload);
}

TEST(Frame, Errors) {
  struct Case {
    const char* name;
    Bytes in;
    std::string text;
  };
  // A full header with length 4 and nothing after it gives unexpected EOF from readFrame even
  // though ReadAppend saw EOF with nothing read.
  const Case cases[] = {
      {"nothing at all", {}, "EOF"},
      {"end inside the header", {1, 3, 0}, "unexpected EOF"},
      {"end inside the payload", {1, 3, 0, 0, 0, 1, 0, 4, 9, 9}, "unexpected EOF"},
      {"end right after a header promising a payload", {1, 3, 0, 0, 0, 1, 0, 4}, "unexpected EOF"},
      {"version 2", {2, 3, 0, 0, 0, 1, 0, 0}, "mux: unsupported protocol version 0x02"},
      {"version 0", {0, 3, 0, 0, 0, 1, 0, 0}, "mux: unsupported protocol version 0x00"},
      {"type 7", {1, 7, 0, 0, 0, 1, 0, 0}, "mux: unknown frame type 0x07"},
      {"type 0", {1, 0, 0, 0, 0, 1, 0, 0}, "mux: unknown frame type 0x00"},
      {"type 0xff", {1, 0xff, 0, 0, 0, 1, 0, 0}, "mux: unknown frame type 0xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BytesReader r(c.in);
    auto [f, err] = readFrame(r);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.text);
  }
  // Besides its text, the empty-input error must be identical to ErrEOF.
  BytesReader eof({});
  EXPECT_TRUE(readFrame(eof).second.Is(base::ErrEOF()));
}

// Records a test failure when encode fails, but still returns the bytes it got.
Bytes enc(const Endpoint& e) {
  auto [b, err] = encode(e);
  EXPECT_FALSE(err) << err.Text();
  return b;
}

TEST(Endpoint, Encodings) {
  // The length byte in the expected encoding is 11.
  std::string host11 = "example.org";
  ASSERT_EQ(host11.size(), 11u);
  auto [named, nerr] = DomainEndpoint(host11, 443);
  ASSERT_FALSE(nerr);
  Bytes want11 = {0, 3, 11};
  want11.insert(want11.end(), host11.begin(), host11.end());
  // Port 443 as 0x01 0xbb.
  want11.insert(want11.end(), {0x01, 0xbb});

  struct Case {
    const char* name;
    Endpoint e;
    Bytes bytes;
    std::string text;
  };
  // Each case checks the bytes, the text, and that decoding gives back an equal endpoint using
  // every byte.
  const Case cases[] = {
      {"IPv4-mapped IPv6 becomes IPv4", IPEndpoint(*base::IPAddr::Parse("::ffff:192.0.2.1"), 53),
       {0, 1, 0xc0, 0, 2, 1, 0, 0x35}, "192.0.2.1:53"},
      {"IPv6 with a zone drops it", IPEndpoint(*base::IPAddr::Parse("2001:db8::1%eth0"), 443),
       {0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb}, "[2001:db8::1]:443"},
      {"11-byte name", named, want11, "example.org:443"},
      {"probe destination", ProbeEndpoint(), {0, 1, 198, 18, 0, 1, 0xbf, 0x6a}, "198.18.0.1:49002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = enc(c.e);
    EXPECT_EQ(b, c.bytes);
    EXPECT_EQ(c.e.String(), c.text);
    auto [back, used, err] = decodeEndpoint(b);
    ASSERT_FALSE(err);
    EXPECT_EQ(used, b.size());
    EXPECT_EQ(back, c.e);
  }

  // A mapped address given directly (not through the constructors) goes out as IPv6.
  Endpoint mapped;
  // Built by hand, the endpoint keeps the mapped form, so encode writes type 4 and 20 bytes.
  mapped.Addr = *base::IPAddr::Parse("::ffff:192.0.2.1");
  mapped.Port = 1;
  EXPECT_EQ(enc(mapped).size(), 20u);
  EXPECT_EQ(enc(mapped)[1], 4);
}

TEST(Endpoint, DomainEndpointRules) {
  auto [lit, err] = DomainEndpoint("10.0.0.1", 80);
  ASSERT_FALSE(err);
  EXPECT_TRUE(lit.Domain.empty());
  EXPECT_EQ(lit.Addr, base::IPAddr::V4(10, 0, 0, 1));

  auto [v6, err6] = DomainEndpoint("fe80::1%eth0", 80);
  ASSERT_FALSE(err6);
  EXPECT_TRUE(v6.Domain.empty());
  EXPECT_EQ(v6.Addr.Zone(), "");

  auto [mixed, errm] = DomainEndpoint("ExAmple.COM", 80);
  ASSERT_FALSE(errm);
  EXPECT_EQ(mixed.Domain, "ExAmple.COM");  // unchanged, no folding

  // A 255-byte name encodes to 3 + 255 + 2 = 260 bytes.
  auto [max, errmax] = DomainEndpoint(std::string(255, 'a'), 1);
  ASSERT_FALSE(errmax);
  EXPECT_EQ(enc(max).size(), 255u + 5);

  // Both limits are reported with the offending length.
  EXPECT_EQ(DomainEndpoint(std::string(256, 'a'), 1).second.Text(), "mux: host name length 256 out of range");
  EXPECT_EQ(DomainEndpoint("", 1).second.Text(), "mux: host name length 0 out of range");
}

TEST(Endpoint, Texts) {
  Endpoint colon;
  colon.Domain = "a:b";
  colon.Port = 80;
  // A name with a colon is bracketed, as host:port joining does for IPv6.
  EXPECT_EQ(colon.String(), "[a:b]:80");
  EXPECT_EQ(Endpoint{}.String(), "invalid AddrPort");

  Endpoint longName;
  longName.Domain = std::string(256, 'x');
  EXPECT_EQ(encode(longName).second.Text(), "mux: host name too long");
  EXPECT_EQ(encode(Endpoint{}).second.Text(), "mux: endpoint has no address");

  EXPECT_STREQ(String(Kind::T), "T");
  EXPECT_STREQ(String(Kind::U), "U");
  // Any value other than U prints as T.
  EXPECT_STREQ(String(static_cast<Kind>(7)), "T");
}

TEST(Endpoint, OpenErrorTexts) {
  Endpoint dst = IPEndpoint(base::IPAddr::V4(203, 0, 113, 9), 25);
  const struct {
    uint8_t status;
    const char* text;
  } cases[] = {
      {3, "mux: phone could not open 203.0.113.9:25: connection refused"},
      {2, "mux: phone could not open 203.0.113.9:25: host unreachable"},
      {1, "mux: phone could not open 203.0.113.9:25: general failure"},
      {200, "mux: phone could not open 203.0.113.9:25: general failure"},
  };
  for (const auto& c : cases) {
    // Wrapped with context, the OpenError is still found by As, and Cause gives back its own text.
    base::Error err = base::Wrapf(NewOpenError(dst, c.status), "dial");
    const OpenError* oe = err.As<OpenError>();
    ASSERT_NE(oe, nullptr);
    EXPECT_EQ(oe->Status, c.status);
    EXPECT_EQ(oe->Dest, dst);
    EXPECT_EQ(err.Cause().Text(), c.text);
  }
}

TEST(Endpoint, DecodeErrors) {
  // The length byte says 10, but only 4 bytes follow it: 7 < 15.
  Bytes runsPast = {0, 3, 10, 'a', 'b', 0, 80};
  const struct {
    const char* name;
    Bytes in;
    const char* text;
  } cases[] = {
      {"3 bytes", {0, 1, 1}, "mux: truncated endpoint"},
      {"7 bytes of IPv4", {0, 1, 1, 2, 3, 4, 0}, "mux: truncated endpoint"},
      {"19 bytes of IPv6", Bytes{0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "mux: truncated endpoint"},
      {"name length past the end", runsPast, "mux: truncated endpoint"},
      {"address type 2", {0, 2, 0, 0, 0, 0}, "mux: unknown address type 0x02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [e, used, err] = decodeEndpoint(c.in);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.text);
  }
}

TEST(Endpoint, DecodeLeavesTheRestToTheCaller) {
  // A T-channel SYN payload: endpoint, window, then ignored bytes.
  Bytes syn = {0, 1, 203, 0, 113, 5, 1, 0xbb, 0, 0x10, 0, 0, 0xee};
  // IPv4 uses 8 bytes, leaving the window and the trailing bytes for the caller.
  auto [e, used, err] = decodeEndpoint(syn);
  ASSERT_FALSE(err);
  EXPECT_EQ(used, 8u);
  EXPECT_EQ(e.String(), "203.0.113.5:443");

  // Zero-length name: accepted, neither name nor address; the reserved byte is ignored.
  auto [empty, used0, err0] = decodeEndpoint(Bytes{9, 3, 0, 0, 80});
  ASSERT_FALSE(err0);
  EXPECT_EQ(used0, 5u);
  EXPECT_TRUE(empty.Domain.empty());
  EXPECT_FALSE(empty.Addr.IsValid());
  EXPECT_EQ(empty.Port, 80);
}

}  // namespace
}  // namespace brivola::mux
