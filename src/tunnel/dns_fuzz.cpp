// Any bytes given to the DNS parser or to Answer must neither crash nor read
// outside the message; a reply, when there is one, parses back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tunnel/dns.h"
#include "tunnel/dns_message.h"

namespace {

class EchoResolver : public brivola::tunnel::Resolver {
 public:
  std::pair<std::vector<uint8_t>, brivola::base::Error> Resolve(const brivola::base::Context&,
                                                                std::span<const uint8_t> q) override {
    return {std::vector<uint8_t>(q.begin(), q.end()), {}};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brivola::tunnel;
  std::span<const uint8_t> msg(data, size);
  DNSParser p(msg);
  if (p.Header()) {
    for (int i = 0; i < 70000; i++) {
      if (!p.Question()) break;
    }
    for (int i = 0; i < 200000; i++) {
      auto r = p.Record();
      if (!r) break;
      // What was parsed builds again.
      DNSBuilder b(DNSHeader{});
      b.Record(DNSBuilder::Section::Answer, *r);
      if (!b.Finish()) std::abort();
    }
  }
  EchoResolver r;
  auto out = Answer(brivola::base::Context::Background(), r, msg);
  if (!out.empty()) {
    DNSParser back(out);
    if (!back.Header()) std::abort();
  }
  return 0;
}
