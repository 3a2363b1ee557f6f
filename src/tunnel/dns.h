// Local DNS answers: every query the engine intercepts goes through Answer,
// which answers AAAA itself and asks the Resolver for everything else.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tunnel/dns_message.h"

namespace brivola::tunnel {

// Answers one whole DNS query message with one whole response message, both
// in wire format. Safe for concurrent use.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual std::pair<std::vector<uint8_t>, base::Error> Resolve(const base::Context& ctx,
                                                               std::span<const uint8_t> query) = 0;
};

// The reply to one query; empty when no reply is to be sent (the query is not
// a well-formed DNS query). AAAA is answered locally with no addresses; other
// types go to the resolver, and a failure there becomes SERVFAIL.
std::vector<uint8_t> Answer(const base::Context& ctx, Resolver& resolver, std::span<const uint8_t> query);

// A locally made reply to the query with this header and first question: the
// question echoed, no records, RA set, RD and the opcode copied. Empty when it
// cannot be built.
std::vector<uint8_t> synthesize(uint8_t rcode, const DNSHeader& query, const DNSQuestion& question);

}  // namespace brivola::tunnel
