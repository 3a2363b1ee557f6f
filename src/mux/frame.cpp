/*
 * Reads and writes mux frames: an 8-byte header followed by up to 65535 payload bytes. readFrame
 * takes the header through a Reader, checks version and type, then reads the payload with
 * ReadAppend. BufReader serves bytes from a connection through a buffer and keeps a read error
 * until the bytes before it are used; BytesReader serves a span in memory. Both follow one rule:
 * EOF only when nothing of the unit was read, unexpected EOF when part was.
 */
#include "mux/frame.h"

#include <algorithm>
#include <cstring>

namespace brivola::mux {

const base::Error& ErrFrameTooLarge() {
  // Built once on first use; every call returns the same object.
  static const base::Error e = base::NewError("mux: frame payload exceeds 65535 bytes");
  return e;
}

const char* frameTypeName(frameType t) {
  switch (t) {
    case frameType::SYN: return "SYN";
    case frameType::SYN_ACK: return "SYN_ACK";
    case frameType::DATA: return "DATA";
    case frameType::WINDOW_UPDATE: return "WINDOW_UPDATE";
    case frameType::FIN: return "FIN";
    case frameType::RST: return "RST";
  }
  return "unknown";
}

namespace {

// The end of the stream part-way through a unit is not a clean end.
base::Error shortRead(const base::Error& err, size_t got) {
  // Example: EOF after 3 of 8 header bytes becomes unexpected EOF; EOF with nothing read, and any
  // other error, pass through unchanged.
  if (got > 0 && err.Is(base::ErrEOF())) return base::ErrUnexpectedEOF();
  return err;
}

}  // namespace

base::Error Reader::ReadAppend(std::vector<uint8_t>& out, size_t n) {
  // Grows out, reads into the new tail and on error shrinks back, so a failed read leaves out as
  // it was.
  size_t at = out.size();
  out.resize(at + n);
  base::Error err = ReadFull(std::span<uint8_t>(out).subspan(at));
  if (err) out.resize(at);
  return err;
}

BufReader::BufReader(base::Conn& conn, size_t size) : conn_(conn), buf_(size) {}

// A kept error is returned without another read. Bytes that arrive together with an error count as
// success; the error waits for the next fill.
base::Error BufReader::fill() {
  if (err_) return err_;
  auto [k, err] = conn_.Read(buf_);
  r_ = 0;
  // A reported count larger than the buffer is clamped to it.
  w_ = std::min(k, buf_.size());
  if (err) err_ = err;
  return w_ > 0 ? base::Error() : err_;
}

base::Error BufReader::ReadAppend(std::vector<uint8_t>& out, size_t n) {
  size_t start = out.size();
  out.reserve(start + n);
  size_t got = 0;
  while (got < n) {
    if (r_ == w_) {
      // Unlike the default ReadAppend, chunks already appended stay in out when this fails.
      if (auto err = fill()) return shortRead(err, got);
      continue;
    }
    size_t k = std::min(w_ - r_, n - got);
    out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(r_), buf_.begin() + static_cast<std::ptrdiff_t>(r_ + k));
    r_ += k;
    got += k;
  }
  return base::Error();
}

base::Error BufReader::ReadFull(std::span<uint8_t> buf) {
  size_t n = 0;
  while (n < buf.size()) {
    if (r_ < w_) {
      size_t k = std::min(w_ - r_, buf.size() - n);
      std::memcpy(buf.data() + n, buf_.data() + r_, k);
      r_ += k;
      n += k;
      continue;
    }
    if (err_) return shortRead(err_, n);
    // When the rest needed is at least the buffer's size, the read goes straight into the caller's
    // memory; for example a 65535-byte payload through a 4096-byte buffer.
    std::span<uint8_t> dst = buf.size() - n >= buf_.size() ? buf.subspan(n) : std::span<uint8_t>(buf_);
    auto [k, err] = conn_.Read(dst);
    k = std::min(k, dst.size());
    // Bytes read into the buffer reset r_ and w_ and are copied at the top of the loop.
    if (dst.data() == buf_.data()) {
      r_ = 0;
      w_ = k;
    } else {
      n += k;
    }
    // A read may hand over bytes together with an error; the error waits
    // until those bytes are used.
    if (err) err_ = err;
  }
  return base::Error();
}

base::Error BytesReader::ReadFull(std::span<uint8_t> buf) {
  // Short data: whatever is left is copied and consumed, giving EOF if nothing was left and
  // unexpected EOF otherwise.
  if (data_.size() < buf.size()) {
    size_t got = data_.size();
    if (got > 0) std::memcpy(buf.data(), data_.data(), got);
    data_ = data_.subspan(got);
    return got == 0 ? base::ErrEOF() : base::ErrUnexpectedEOF();
  }
  if (!buf.empty()) std::memcpy(buf.data(), data_.data(), buf.size());
  data_ = data_.subspan(buf.size());
  return base::Error();
}

std::pair<Frame, base::Error> readFrame(Reader& r) {
  uint8_t h[kHeaderSize];
  if (auto err = r.ReadFull(h)) return {Frame{}, err};
  if (h[0] != kProtocolVersion) return {Frame{}, base::Errorf("mux: unsupported protocol version 0x%02x", h[0])};
  // Only the values of frameType, 1 to 6, are accepted, so the cast below always names a member.
  if (h[1] == 0 || h[1] > 6) return {Frame{}, base::Errorf("mux: unknown frame type 0x%02x", h[1])};
  Frame f;
  f.type = static_cast<frameType>(h[1]);
  f.id = getU32(h + 2);
  // Two bytes cap the length at 65535, the largest payload.
  size_t len = getU16(h + 6);
  if (len > 0) {
    if (auto err = r.ReadAppend(f.payload, len)) {
      // The header promised a payload: any end here is part-way through the frame.
      if (err.Is(base::ErrEOF())) err = base::ErrUnexpectedEOF();
      return {Frame{}, err};
    }
  }
  return {std::move(f), base::Error()};
}

void appendFrame(std::vector<uint8_t>& buf, frameType t, uint32_t id, std::span<const uint8_t> payload) {
  uint8_t h[kHeaderSize];
  h[0] = kProtocolVersion;
  h[1] = static_cast<uint8_t>(t);
  putU32(h + 2, id);
  // Length as two big-endian bytes: 65535 becomes 0xff 0xff.
  h[6] = static_cast<uint8_t>(payload.size() >> 8);
  h[7] = static_cast<uint8_t>(payload.size());
  buf.insert(buf.end(), h, h + kHeaderSize);
  buf.insert(buf.end(), payload.begin(), payload.end());
}

}  // namespace brivola::mux
