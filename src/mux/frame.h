// The mux frame: an 8-byte header (version, type, stream id, payload length,
// all big-endian) followed by the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/net.h"

namespace brivola::mux {

inline constexpr uint8_t kProtocolVersion = 1;
inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kMaxPayload = 65535;

enum class frameType : uint8_t {
  SYN = 1,
  SYN_ACK = 2,
  DATA = 3,
  WINDOW_UPDATE = 4,
  FIN = 5,
  RST = 6,
};

// "SYN", "DATA", ...; "unknown" for a value outside the table.
const char* frameTypeName(frameType t);

// A received payload: a buffer of exactly the payload's size, owned by whoever
// holds it (streams queue it without copying). Empty for a zero length.
using Payload = std::vector<uint8_t>;

struct Frame {
  frameType type = frameType::DATA;
  uint32_t id = 0;
  Payload payload;
};

// Where readFrame reads from: reads exactly buf.size() bytes or fails with
// ErrEOF (nothing read), ErrUnexpectedEOF (part read) or the transport's error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Error ReadFull(std::span<uint8_t> buf) = 0;
  // Appends exactly n bytes to out, with the same errors as ReadFull.
  virtual base::Error ReadAppend(std::vector<uint8_t>& out, size_t n);
};

// A buffered reader over a connection. Reads that are at least as large as the
// buffer bypass it and go straight into the caller's memory.
class BufReader : public Reader {
 public:
  BufReader(base::Conn& conn, size_t size);
  base::Error ReadFull(std::span<uint8_t> buf) override;
  // Copies straight from the buffer, so the payload is never zero-filled first.
  base::Error ReadAppend(std::vector<uint8_t>& out, size_t n) override;

 private:
  base::Error fill();
  base::Conn& conn_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0;  // next unread byte in buf_
  size_t w_ = 0;  // end of the buffered bytes
  base::Error err_;  // a read error held back until the bytes before it are used
};

// A reader over bytes in memory (tests, fuzzing).
class BytesReader : public Reader {
 public:
  explicit BytesReader(std::span<const uint8_t> data) : data_(data) {}
  base::Error ReadFull(std::span<uint8_t> buf) override;

 private:
  std::span<const uint8_t> data_;
};

// Reads one frame. A short header returns the reader's error unchanged; a
// stream that ends inside the payload gives ErrUnexpectedEOF.
std::pair<Frame, base::Error> readFrame(Reader& r);

// Appends the header and the payload to buf. The caller keeps the payload
// within kMaxPayload.
void appendFrame(std::vector<uint8_t>& buf, frameType t, uint32_t id, std::span<const uint8_t> payload);

// Big-endian helpers shared by the mux code.
inline void putU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint32_t getU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Errors of the wire format.
const base::Error& ErrFrameTooLarge();  // "mux: frame payload exceeds 65535 bytes"

}  // namespace brivola::mux
