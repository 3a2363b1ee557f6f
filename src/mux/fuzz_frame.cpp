// Fuzz target: readFrame over arbitrary bytes, frame after frame until an error,
// with each frame written back by appendFrame and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mux/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brivola::mux;
  BytesReader r(std::span<const uint8_t>(data, size));
  for (;;) {
    auto [f, err] = readFrame(r);
    if (err) break;
    std::vector<uint8_t> buf;
    appendFrame(buf, f.type, f.id, f.payload);
    BytesReader again(buf);
    auto [g, gerr] = readFrame(again);
    if (gerr || g.type != f.type || g.id != f.id || g.payload != f.payload) std::abort();
  }
  return 0;
}
