/*
 * Tests the DNS wire code and the answering of captured queries. Hand-built byte messages check
 * DNSParser field by field, on names of every malformed kind, on the 255-byte limit and on
 * compression pointers. DNSBuilder output is checked byte by byte, then read back with the parser.
 * The Answer table drives Answer with a FakeResolver that keeps the query it was given and returns
 * a set reply or error. The last test checks which header bits synthesize copies from the query.
 */
#include "tunnel/dns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/dns_message.h"

namespace brivola::tunnel {
namespace {

using Bytes = std::vector<uint8_t>;

// A query for name/type with the given ID and flags, built by hand so the
// parser is checked against bytes it did not make.
Bytes query(uint16_t id, const std::vector<std::string>& labels, uint16_t type, uint8_t flags1 = 0x01) {
  // Header: the ID, flags1 (0x01 is RD alone), zero second flags byte, QDCount 1 and the other
  // counts 0.
  Bytes b = {uint8_t(id >> 8), uint8_t(id), flags1, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const auto& l : labels) {
    b.push_back(uint8_t(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  b.push_back(0);
  // Type, then class 1, both big-endian.
  b.insert(b.end(), {uint8_t(type >> 8), uint8_t(type), 0, 1});
  return b;
}

TEST(DNSParser, HeaderFields) {
  // The flag bytes give each field a known value: 0xaa as traced in Header, and 0xb3 gives RA, AD,
  // CD and RCode 0xb3 & 0x0f = 3.
  Bytes b = {0xbe, 0xef, 0xaa, 0xb3, 0, 1, 0, 2, 0, 3, 0, 4};
  DNSParser p(b);
  auto h = p.Header();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ID, 0xbeef);
  EXPECT_TRUE(h->Response);
  EXPECT_EQ(h->Opcode, 5);
  EXPECT_FALSE(h->Authoritative);
  EXPECT_TRUE(h->Truncated);
  EXPECT_FALSE(h->RecursionDesired);
  EXPECT_TRUE(h->RecursionAvailable);
  EXPECT_TRUE(h->AuthenticData);
  EXPECT_TRUE(h->CheckingDisabled);
  EXPECT_EQ(h->RCode, 3);
  EXPECT_EQ(h->QDCount, 1);
  EXPECT_EQ(h->ANCount, 2);
  EXPECT_EQ(h->NSCount, 3);
  EXPECT_EQ(h->ARCount, 4);
  // Every length from 0 to 11 is too short for a header.
  for (size_t n = 0; n < kDNSHeaderLen; n++) {
    DNSParser s(std::span<const uint8_t>(b.data(), n));
    EXPECT_FALSE(s.Header()) << n << " bytes";
  }
}

TEST(DNSParser, Questions) {
  const Bytes hdr = {0, 1, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // Sets the low byte of QDCount (byte 5) and appends body after the 12-byte header.
  auto with = [&](Bytes body, uint8_t qd = 1) {
    Bytes b = hdr;
    b[5] = qd;
    b.insert(b.end(), body.begin(), body.end());
    return b;
  };
  struct Case {
    const char* what;
    Bytes msg;
    bool ok;
    std::string name;
  };
  // Names start at offset 12. So c0 0c at the start points at itself and c0 0e points forwards. In
  // "pointer into its own labels" the pointer sits at offset 14 and points back to 12, which is
  // still inside the name being read.
  const std::vector<Case> cases = {
      {"plain", with({3, 'w', 'w', 'w', 2, 'e', 'x', 0, 0, 1, 0, 1}), true, "www.ex."},
      {"root", with({0, 0, 28, 0, 1}), true, "."},
      {"dot inside a label", with({3, 'a', '.', 'b', 0, 0, 1, 0, 1}), true, "a\\.b."},
      {"no question", with({}, 0), false, ""},
      {"count says one, none there", with({}), false, ""},
      {"label runs past the end", with({5, 'a', 'b'}), false, ""},
      {"name without its end", with({1, 'a'}), false, ""},
      {"type and class missing", with({1, 'a', 0, 0, 1}), false, ""},
      {"pointer to itself", with({0xc0, 12, 0, 1, 0, 1}), false, ""},
      {"pointer forwards", with({0xc0, 14, 1, 'a', 0, 0, 1, 0, 1}), false, ""},
      {"pointer cut short", with({0xc0}), false, ""},
      {"pointer into its own labels", with({1, 'a', 0xc0, 12, 0, 1, 0, 1}), false, ""},
      {"extended label type 0x40", with({0x41, 'a', 0, 0, 1, 0, 1}), false, ""},
      {"reserved label type 0x80", with({0x81, 'a', 0, 0, 1, 0, 1}), false, ""},
  };
  for (const auto& c : cases) {
    DNSParser p(c.msg);
    ASSERT_TRUE(p.Header()) << c.what;
    auto q = p.Question();
    EXPECT_EQ(bool(q), c.ok) << c.what;
    if (q && c.ok) {
      EXPECT_EQ(q->Name.String(), c.name) << c.what;
    }
  }
}

TEST(DNSParser, NameLongerThan255BytesIsRefused) {
  std::vector<std::string> labels(4, std::string(63, 'x'));  // 4 * 64 + 1 = 257 bytes
  const Bytes tooLong = query(1, labels, kTypeA);
  DNSParser p(tooLong);
  ASSERT_TRUE(p.Header());
  // Four 63-byte labels make 4 * 64 + 1 = 257 bytes, so the fourth label is refused before any
  // type is read.
  EXPECT_FALSE(p.Question());
  labels.back().resize(61);  // exactly 255
  const Bytes longest = query(1, labels, kTypeA);
  DNSParser ok(longest);
  ASSERT_TRUE(ok.Header());
  EXPECT_TRUE(ok.Question());
}

TEST(DNSParser, CompressedSecondQuestionAndRecords) {
  // Two questions, the second "b." + pointer to the first name; one A answer
  // whose owner is a pointer to the first name.
  Bytes b = {0, 7, 0x81, 0x80, 0, 2, 0, 1, 0, 0, 0, 0};
  // Offsets: a.ex. starts at 12 and its label ex at 14, so c0 0e makes the second name b.ex. The
  // answer's owner c0 0c is a.ex., its TTL bytes 0 0 1 0 give 256, and its data is 4 bytes.
  Bytes body = {1, 'a', 2, 'e', 'x', 0, 0, 1, 0, 1,       // a.ex. A IN at 12
                1, 'b', 0xc0, 14, 0, 28, 0, 1,            // b.ex. AAAA IN
                0xc0, 12, 0, 1, 0, 1, 0, 0, 1, 0, 0, 4, 192, 0, 2, 1};
  b.insert(b.end(), body.begin(), body.end());
  DNSParser p(b);
  ASSERT_TRUE(p.Header());
  auto q1 = p.Question();
  auto q2 = p.Question();
  ASSERT_TRUE(q1 && q2);
  EXPECT_EQ(q1->Name.String(), "a.ex.");
  EXPECT_EQ(q2->Name.String(), "b.ex.");
  EXPECT_EQ(q2->Type, kTypeAAAA);
  // QDCount is 2, so a third question is refused.
  EXPECT_FALSE(p.Question());
  auto r = p.Record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name.String(), "a.ex.");
  EXPECT_EQ(r->TTL, 256u);
  EXPECT_EQ(r->Data, (Bytes{192, 0, 2, 1}));
  // ANCount is 1 and NS and AR are 0, so no second record.
  EXPECT_FALSE(p.Record());
}

TEST(DNSBuilder, CompressesRepeatedNamesAndReadsBack) {
  DNSHeader h;
  h.ID = 0x1234;
  h.Response = true;
  DNSBuilder b(h);
  // Parse keeps the case and takes the trailing dot as optional, so both names share the same
  // Example.com suffix key.
  auto name = DNSName::Parse("www.Example.com");
  auto other = DNSName::Parse("mail.Example.com.");
  ASSERT_TRUE(name && other);
  b.Question({*name, kTypeA, kClassINET});
  ASSERT_TRUE(b.Record(DNSBuilder::Section::Answer, {*name, kTypeA, kClassINET, 60, {1, 2, 3, 4}}));
  ASSERT_TRUE(b.Record(DNSBuilder::Section::Answer, {*other, kTypeA, kClassINET, 60, {5, 6, 7, 8}}));
  auto msg = b.Finish();
  ASSERT_TRUE(msg);
  // Question name 17 bytes at 12; the first answer's owner is a 2-byte pointer
  // to 12; the second is "mail" plus a pointer to "Example.com" at 16.
  EXPECT_EQ((*msg)[33], 0xc0);
  EXPECT_EQ((*msg)[34], 12);
  // The question takes bytes 12 to 32 (17 name bytes, then type and class). The first record's
  // owner pointer is at 33 and 34, followed by 10 fixed bytes and 4 data bytes, so the second
  // record starts at 49.
  size_t second = 33 + 2 + 10 + 4;
  EXPECT_EQ((*msg)[second], 4);
  // mail is a length byte plus 4 bytes, so its pointer sits at second + 5.
  EXPECT_EQ((*msg)[second + 5], 0xc0);
  EXPECT_EQ((*msg)[second + 6], 16);
  // The pointer ends at second + 7, then 10 fixed bytes and 4 data bytes end the message.
  EXPECT_EQ(msg->size(), second + 7 + 10 + 4);

  DNSParser p(*msg);
  auto rh = p.Header();
  ASSERT_TRUE(rh);
  EXPECT_EQ(rh->QDCount, 1);
  EXPECT_EQ(rh->ANCount, 2);
  // Reading back expands the pointers to the same labels, case included.
  EXPECT_EQ(p.Question()->Name, *name);
  EXPECT_EQ(p.Record()->Name, *name);
  auto r2 = p.Record();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->Name, *other);
  EXPECT_EQ(r2->Data, (Bytes{5, 6, 7, 8}));
}

TEST(DNSBuilder, RefusesBadInput) {
  DNSHeader h;
  {
    DNSBuilder b(h);
    // Record and Question report nothing themselves; only Finish shows the failure.
    b.Question({DNSName{{""}}, kTypeA, kClassINET});  // empty label
    EXPECT_FALSE(b.Finish());
  }
  {
    DNSBuilder b(h);
    // Additional is written first, so the Answer record below goes back a section.
    ASSERT_TRUE(b.Record(DNSBuilder::Section::Additional, {DNSName{}, 41, 512, 0, {}}));
    EXPECT_FALSE(b.Record(DNSBuilder::Section::Answer, {DNSName{}, kTypeA, kClassINET, 0, {}}));
    EXPECT_FALSE(b.Finish());
  }
  {
    DNSBuilder b(h);
    // 65,535 data bytes is the most Record takes, but the header and fixed fields push the whole
    // message past the limit.
    ASSERT_TRUE(b.Record(DNSBuilder::Section::Answer, {DNSName{}, 16, 1, 0, Bytes(65535, 'x')}));
    EXPECT_FALSE(b.Finish());  // over 65,535 bytes in all
  }
  EXPECT_FALSE(DNSName::Parse("a..b"));
  // 64 bytes is one over the label limit; 63 is the longest allowed.
  EXPECT_FALSE(DNSName::Parse(std::string(64, 'a')));
  EXPECT_TRUE(DNSName::Parse(std::string(63, 'a')));
}

class FakeResolver : public Resolver {
 public:
  // Counts calls, keeps a copy of the query it got and returns the preset reply and error.
  std::pair<Bytes, base::Error> Resolve(const base::Context&, std::span<const uint8_t> q) override {
    calls++;
    got.assign(q.begin(), q.end());
    return {reply, err};
  }
  int calls = 0;
  Bytes got;
  Bytes reply;
  base::Error err;
};

TEST(Answer, Table) {
  // The upstream reply carries ID 0x9999; every answered case expects the query's 0x4242 in the
  // first two bytes instead.
  const Bytes upstream = {0x99, 0x99, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 0xde, 0xad};
  struct Case {
    const char* what;
    Bytes query;
    Bytes reply;
    base::Error err;
    int calls;       // resolver calls expected
    bool answered;   // any reply at all
    int rcode;       // -1: the upstream's reply passed on
  };
  const Bytes a = query(0x4242, {"example", "com"}, kTypeA);
  Bytes qr = a;
  // Setting QR makes the query a response, which gets no reply at all.
  qr[2] |= 0x80;
  Bytes noQuestion = a;
  // QDCount 0: a query with no question.
  noQuestion[5] = 0;
  const std::vector<Case> cases = {
      {"AAAA answered here", query(0x4242, {"example", "com"}, kTypeAAAA), upstream, {}, 0, true, 0},
      {"A goes to the resolver", a, upstream, {}, 1, true, -1},
      {"resolver fails", a, {}, base::NewError("the iPhone is not connected"), 1, true, 2},
      {"short response", a, Bytes(11, 0), {}, 1, true, 2},
      {"12-byte junk passed on", a, Bytes(12, 0xff), {}, 1, true, -1},
      {"response bit set", qr, upstream, {}, 0, false, 0},
      {"no question", noQuestion, upstream, {}, 0, false, 0},
      {"cut short", Bytes(a.begin(), a.end() - 3), upstream, {}, 0, false, 0},
      {"empty", {}, upstream, {}, 0, false, 0},
  };
  for (const auto& c : cases) {
    FakeResolver r;
    r.reply = c.reply;
    r.err = c.err;
    Bytes out = Answer(base::Context::Background(), r, c.query);
    EXPECT_EQ(r.calls, c.calls) << c.what;
    if (c.calls) {
      EXPECT_EQ(r.got, c.query) << c.what << ": query forwarded unchanged";
    }
    EXPECT_EQ(!out.empty(), c.answered) << c.what;
    if (out.empty()) continue;
    ASSERT_GE(out.size(), 2u);
    // Whatever the path, the reply starts with the query's ID.
    EXPECT_EQ(out[0], 0x42) << c.what << ": the query's ID";
    EXPECT_EQ(out[1], 0x42) << c.what;
    if (c.rcode < 0) {
      // For a passed-on reply, everything after the ID must equal the upstream's bytes.
      EXPECT_TRUE(std::equal(out.begin() + 2, out.end(), c.reply.begin() + 2, c.reply.end())) << c.what;
      continue;
    }
    // A reply made here must be a response with RA set, RD copied from the query (flags1 0x01), no
    // records and the query's question echoed.
    DNSParser p(out);
    auto h = p.Header();
    ASSERT_TRUE(h) << c.what;
    EXPECT_TRUE(h->Response) << c.what;
    EXPECT_TRUE(h->RecursionAvailable) << c.what;
    EXPECT_TRUE(h->RecursionDesired) << c.what;
    EXPECT_FALSE(h->Authoritative) << c.what;
    EXPECT_EQ(h->RCode, c.rcode) << c.what;
    EXPECT_EQ(h->QDCount, 1) << c.what;
    EXPECT_EQ(h->ANCount + h->NSCount + h->ARCount, 0) << c.what;
    auto q = p.Question();
    DNSParser qp(c.query);
    qp.Header();
    EXPECT_EQ(q, qp.Question()) << c.what << ": question echoed";
  }
}

TEST(Synthesize, CopiesOpcodeAndRecursionDesired) {
  DNSHeader h;
  h.ID = 7;
  h.Opcode = 2;
  h.RecursionDesired = false;
  h.CheckingDisabled = true;
  h.AuthenticData = true;
  DNSQuestion q{*DNSName::Parse("a.b"), kTypeAAAA, kClassINET};
  Bytes out = synthesize(kRCodeServerFailure, h, q);
  DNSParser p(out);
  auto r = p.Header();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, 7);
  EXPECT_EQ(r->Opcode, 2);
  EXPECT_FALSE(r->RecursionDesired);
  EXPECT_FALSE(r->CheckingDisabled);
  EXPECT_FALSE(r->AuthenticData);
  EXPECT_EQ(r->RCode, kRCodeServerFailure);
  EXPECT_EQ(p.Question(), q);
  // Header, the name a.b. as 1 + 1 + 1 + 1 + 1 = 5 bytes, and 4 bytes of type and class; no
  // records.
  EXPECT_EQ(out.size(), kDNSHeaderLen + 5 + 4);
}

}  // namespace
}  // namespace brivola::tunnel
