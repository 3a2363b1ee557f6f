// Feeds arbitrary client bytes to the SOCKS5 handshake: it must never read
// past what it was given, and a destination it returns must be well formed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "socks/socks.h"

namespace {

using namespace brivola;

// A connection whose peer sent exactly these bytes and then closed.
class MemConn : public base::Conn {
 public:
  MemConn(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  std::pair<size_t, base::Error> Read(std::span<uint8_t> buf) override {
    if (pos_ == size_) return {0, base::ErrEOF()};
    size_t n = std::min(buf.size(), size_ - pos_);
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  std::pair<size_t, base::Error> Write(std::span<const uint8_t> buf) override { return {buf.size(), {}}; }
  base::Error CloseWrite() override { return {}; }
  base::Error Close() override { return {}; }
  base::NetAddr LocalAddr() const override { return {"tcp", "127.0.0.1:1082"}; }
  base::NetAddr RemoteAddr() const override { return {"tcp", "127.0.0.1:40000"}; }
  base::Error SetDeadline(base::TimePoint) override { return {}; }
  base::Error SetReadDeadline(base::TimePoint) override { return {}; }
  base::Error SetWriteDeadline(base::TimePoint) override { return {}; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemConn c(data, size);
  auto [dest, err] = socks::handshake(c);
  if (!err) {
    bool hasName = !dest.Domain.empty();
    if (hasName == dest.Addr.IsValid()) std::abort();  // exactly one of name and address
    if (hasName && dest.Domain.size() > 255) std::abort();
    if (dest.Addr.Is6() && dest.Addr.Is4In6()) std::abort();  // mapped addresses go out as IPv4
  }
  return 0;
}
