#include "tunnel/dns.h"

namespace brivola::tunnel {

namespace {

// Query types answered here without asking the resolver: AAAA, so that
// applications fall back to IPv4 at once (the phone's cellular side may
// have no IPv6).
bool answeredLocally(uint16_t type) { return type == kTypeAAAA; }

}  // namespace

std::vector<uint8_t> synthesize(uint8_t rcode, const DNSHeader& query, const DNSQuestion& question) {
  DNSHeader h;
  h.ID = query.ID;
  h.Response = true;
  h.Opcode = query.Opcode;
  h.RecursionDesired = query.RecursionDesired;
  h.RecursionAvailable = true;
  h.RCode = rcode;
  DNSBuilder b(h, 128);
  b.Question(question);
  auto msg = b.Finish();
  if (!msg) return {};
  return std::move(*msg);
}

std::vector<uint8_t> Answer(const base::Context& ctx, Resolver& resolver, std::span<const uint8_t> query) {
  DNSParser p(query);
  auto h = p.Header();
  if (!h || h->Response) return {};
  auto q = p.Question();
  if (!q) return {};
  if (answeredLocally(q->Type)) return synthesize(kRCodeSuccess, *h, *q);

  auto [resp, err] = resolver.Resolve(ctx, query);
  if (err || resp.size() < kDNSHeaderLen) return synthesize(kRCodeServerFailure, *h, *q);
  // The reply carries the query's ID, whatever the upstream answered with.
  resp[0] = query[0];
  resp[1] = query[1];
  return std::move(resp);
}

}  // namespace brivola::tunnel
