// Fuzz target: decodeEndpoint over arbitrary bytes; whatever decodes must encode
// and decode back to the same endpoint (a zero-length name has nothing to encode).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mux/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brivola::mux;
  auto [e, used, err] = decodeEndpoint(std::span<const uint8_t>(data, size));
  if (err) return 0;
  if (used > size) std::abort();
  (void)e.String();
  auto [b, eerr] = encode(e);
  if (eerr) {
    if (!e.Domain.empty() || e.Addr.IsValid()) std::abort();
    return 0;
  }
  auto [back, used2, derr] = decodeEndpoint(b);
  if (derr || used2 != b.size() || !(back == e)) std::abort();
  return 0;
}
