/*
 * Encodes and decodes DNS messages in wire format. DNSName converts between label lists and
 * escaped dotted text. DNSParser walks a received message front to back with one cursor, off_:
 * Header puts it past the 12-byte header, and Question and Record move it forward. Question needs
 * Header first, and Record reads any questions still unread before its first record. DNSBuilder
 * appends to one buffer and remembers where each name suffix was written so later names can point
 * back to it; the section counts reach the header only when Finish runs.
 */
#include "tunnel/dns_message.h"

namespace brivola::tunnel {

namespace {

constexpr size_t kMaxNameWire = 255;
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxMessage = 65535;

// Big-endian 16-bit read at off; each caller checks that off + 1 lies inside b before calling.
uint16_t get16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
}

}  // namespace

std::string DNSName::String() const {
  // The root has no labels and prints as a lone dot; any other name gets a dot after every label,
  // so the trailing dot is always there.
  if (Labels.empty()) return ".";
  std::string out;
  for (const auto& l : Labels) {
    for (char c : l) {
      // Escaping lets Parse split the text back into the same labels: the single label a.b prints
      // as a\.b and not as two labels.
      if (c == '.' || c == '\\') out += '\\';
      out += c;
    }
    out += '.';
  }
  return out;
}

std::optional<DNSName> DNSName::Parse(const std::string& text) {
  DNSName n;
  // Empty text and "." both give the root.
  if (text.empty() || text == ".") return n;
  std::string label;
  size_t wire = 1;  // the root's zero byte
  bool escaped = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    // After a backslash the next character joins the label whatever it is, so an escaped dot does
    // not end the label.
    if (escaped) {
      label += c;
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '.') {
      // A dot with nothing before it, as in "a..b" or a leading dot, would make an empty label.
      if (label.empty() || label.size() > kMaxLabel) return std::nullopt;
      wire += 1 + label.size();
      n.Labels.push_back(std::move(label));
      label.clear();
    } else {
      label += c;
    }
  }
  // A lone backslash at the end has nothing to escape.
  if (escaped) return std::nullopt;
  // Text without a trailing dot leaves its last label here; with one, label is already empty and
  // nothing is added.
  if (!label.empty()) {
    if (label.size() > kMaxLabel) return std::nullopt;
    wire += 1 + label.size();
    n.Labels.push_back(std::move(label));
  }
  if (wire > kMaxNameWire) return std::nullopt;
  return n;
}

std::optional<DNSHeader> DNSParser::Header() {
  // A refused header leaves headerDone_ false, so Question and Record keep returning nullopt.
  if (msg_.size() < kDNSHeaderLen) return std::nullopt;
  DNSHeader h;
  h.ID = get16(msg_, 0);
  // Byte 2 holds QR, the 4-bit opcode in bits 3 to 6, AA, TC and RD; byte 3 holds RA, AD, CD and
  // the 4-bit RCODE. For example, 0xaa gives Response set, opcode (0xaa >> 3) & 0x0f = 5 and
  // Truncated set.
  uint8_t f1 = msg_[2], f2 = msg_[3];
  h.Response = f1 & 0x80;
  h.Opcode = (f1 >> 3) & 0x0f;
  h.Authoritative = f1 & 0x04;
  h.Truncated = f1 & 0x02;
  h.RecursionDesired = f1 & 0x01;
  h.RecursionAvailable = f2 & 0x80;
  h.AuthenticData = f2 & 0x20;
  h.CheckingDisabled = f2 & 0x10;
  h.RCode = f2 & 0x0f;
  h.QDCount = get16(msg_, 4);
  h.ANCount = get16(msg_, 6);
  h.NSCount = get16(msg_, 8);
  h.ARCount = get16(msg_, 10);
  // Question and Record read the counts from h_, and the first name starts right after the header.
  h_ = h;
  headerDone_ = true;
  off_ = kDNSHeaderLen;
  return h;
}

std::optional<DNSName> DNSParser::name() {
  DNSName n;
  // pos follows the name, through pointers if any; off_ only moves past the bytes at the cursor
  // itself, never past bytes a pointer led to.
  size_t pos = off_;
  size_t wire = 1;
  bool jumped = false;
  // Every pointer must go strictly backwards, so the walk ends.
  size_t limit = pos;
  for (;;) {
    if (pos >= msg_.size()) return std::nullopt;
    uint8_t len = msg_[pos];
    // When no pointer was followed, the cursor goes just past this zero byte; otherwise it already
    // stands after the first pointer.
    if (len == 0) {
      if (!jumped) off_ = pos + 1;
      return n;
    }
    // The top two bits of the length byte choose the kind: 00 is a plain label of up to 63 bytes,
    // 11 a 14-bit pointer.
    switch (len & 0xc0) {
      case 0x00: {
        if (pos + 1 + len > msg_.size()) return std::nullopt;
        // Labels reached through pointers count too, so no chain of pointers can build a name past
        // 255 bytes.
        wire += 1 + len;
        if (wire > kMaxNameWire) return std::nullopt;
        n.Labels.emplace_back(reinterpret_cast<const char*>(msg_.data() + pos + 1), len);
        pos += 1 + len;
        break;
      }
      case 0xc0: {
        if (pos + 2 > msg_.size()) return std::nullopt;
        // The low 14 bits are an offset from the message start; c0 0c points to offset 12, the
        // first byte after the header.
        size_t target = static_cast<size_t>(get16(msg_, pos) & 0x3fff);
        // limit starts at the name's own first byte and drops to each target, so every pointer
        // must land before the previous one. This refuses a pointer to itself, a forward pointer
        // and one into the name's own labels, and it bounds the walk.
        if (target >= limit) return std::nullopt;
        // Only the first pointer sets the cursor, because the name at the cursor ends with those
        // two bytes.
        if (!jumped) off_ = pos + 2;
        jumped = true;
        limit = target;
        pos = target;
        break;
      }
      default:  // 0x40 and 0x80: extended label types, not in use
        return std::nullopt;
    }
  }
}

std::optional<DNSQuestion> DNSParser::Question() {
  // Nothing is read before Header, and at most QDCount questions.
  if (!headerDone_ || questions_ >= h_.QDCount) return std::nullopt;
  auto n = name();
  // Type and class are the four bytes after the name.
  if (!n || off_ + 4 > msg_.size()) return std::nullopt;
  DNSQuestion q{std::move(*n), get16(msg_, off_), get16(msg_, off_ + 2)};
  off_ += 4;
  questions_++;
  return q;
}

std::optional<DNSRecord> DNSParser::Record() {
  if (!headerDone_) return std::nullopt;
  // Skip questions not read yet.
  while (questions_ < h_.QDCount) {
    // A malformed question leaves no way to find where the records start, so the record is refused
    // as well.
    if (!Question()) return std::nullopt;
  }
  // Summed in 32 bits so that three counts of up to 65,535 cannot wrap.
  uint32_t total = uint32_t{h_.ANCount} + h_.NSCount + h_.ARCount;
  if (records_ >= total) return std::nullopt;
  auto n = name();
  // Type, class, TTL and data length make ten fixed bytes after the name.
  if (!n || off_ + 10 > msg_.size()) return std::nullopt;
  DNSRecord r;
  r.Name = std::move(*n);
  r.Type = get16(msg_, off_);
  r.Class = get16(msg_, off_ + 2);
  // The TTL is read as two 16-bit halves; 00 00 01 00 gives 256.
  r.TTL = uint32_t{get16(msg_, off_ + 4)} << 16 | get16(msg_, off_ + 6);
  size_t len = get16(msg_, off_ + 8);
  off_ += 10;
  // The data length is checked against the message before copying, so a length running past the
  // end refuses the record.
  if (off_ + len > msg_.size()) return std::nullopt;
  r.Data.assign(msg_.begin() + off_, msg_.begin() + off_ + len);
  off_ += len;
  records_++;
  return r;
}

DNSBuilder::DNSBuilder(const DNSHeader& h, size_t reserve) {
  b_.reserve(reserve);
  put16(h.ID);
  // Packs the flags the way Header unpacks them; opcode and rcode are masked to 4 bits so larger
  // values cannot spill into neighbouring flags.
  uint8_t f1 = static_cast<uint8_t>((h.Response ? 0x80 : 0) | (h.Opcode & 0x0f) << 3 |
                                    (h.Authoritative ? 0x04 : 0) | (h.Truncated ? 0x02 : 0) |
                                    (h.RecursionDesired ? 0x01 : 0));
  uint8_t f2 = static_cast<uint8_t>((h.RecursionAvailable ? 0x80 : 0) | (h.AuthenticData ? 0x20 : 0) |
                                    (h.CheckingDisabled ? 0x10 : 0) | (h.RCode & 0x0f));
  b_.push_back(f1);
  b_.push_back(f2);
  // Padding to 12 bytes makes the first name start at offset 12, the offset pointers into it will
  // carry.
  b_.resize(kDNSHeaderLen, 0);  // counts are filled in by Finish
}

void DNSBuilder::put16(uint16_t v) {
  b_.push_back(static_cast<uint8_t>(v >> 8));
  b_.push_back(static_cast<uint8_t>(v));
}

void DNSBuilder::put32(uint32_t v) {
  put16(static_cast<uint16_t>(v >> 16));
  put16(static_cast<uint16_t>(v));
}

void DNSBuilder::name(const DNSName& n) {
  // The wire form of every suffix, longest first; the first one written
  // before becomes a pointer.
  for (size_t i = 0; i < n.Labels.size(); i++) {
    std::string key;
    for (size_t j = i; j < n.Labels.size(); j++) {
      key += static_cast<char>(n.Labels[j].size());
      key += n.Labels[j];
    }
    // A match ends the name with a pointer to where that suffix was written, and none of it is
    // written again.
    if (auto it = names_.find(key); it != names_.end()) {
      put16(static_cast<uint16_t>(0xc000 | it->second));
      return;
    }
    // Only offsets a pointer can express are remembered.
    if (b_.size() < 0x4000) names_.emplace(std::move(key), static_cast<uint16_t>(b_.size()));
    const auto& l = n.Labels[i];
    // An empty or over-long label marks the whole message as failed, so Finish refuses it; bytes
    // already written stay in the buffer.
    if (l.empty() || l.size() > kMaxLabel) {
      failed_ = true;
      return;
    }
    b_.push_back(static_cast<uint8_t>(l.size()));
    b_.insert(b_.end(), l.begin(), l.end());
  }
  // Reached only when no suffix matched: the name ends with the root's zero byte.
  b_.push_back(0);
}

void DNSBuilder::Question(const DNSQuestion& q) {
  // Questions must come first; once Record has moved section_ past 0, a question fails the whole
  // message.
  if (section_ != 0) {
    failed_ = true;
    return;
  }
  name(q.Name);
  put16(q.Type);
  put16(q.Class);
  counts_[0]++;
}

bool DNSBuilder::Record(Section s, const DNSRecord& r) {
  // Answer, Authority and Additional map to 1, 2 and 3 after the questions' 0, so sec also indexes
  // counts_.
  int sec = 1 + static_cast<int>(s);
  // Going back to an earlier section fails the message, and so does data too long for the 16-bit
  // length; the same section again is allowed.
  if (sec < section_ || r.Data.size() > 0xffff) {
    failed_ = true;
    return false;
  }
  section_ = sec;
  name(r.Name);
  put16(r.Type);
  put16(r.Class);
  put32(r.TTL);
  put16(static_cast<uint16_t>(r.Data.size()));
  b_.insert(b_.end(), r.Data.begin(), r.Data.end());
  counts_[sec]++;
  return true;
}

std::optional<std::vector<uint8_t>> DNSBuilder::Finish() {
  if (failed_ || b_.size() > kMaxMessage) return std::nullopt;
  // The counts go into bytes 4 to 11 as QD, AN, NS and AR, in that order, each big-endian.
  for (int i = 0; i < 4; i++) {
    if (counts_[i] > 0xffff) return std::nullopt;
    b_[4 + 2 * i] = static_cast<uint8_t>(counts_[i] >> 8);
    b_[5 + 2 * i] = static_cast<uint8_t>(counts_[i]);
  }
  // The buffer is moved out, so the builder is done after this.
  return std::move(b_);
}

}  // namespace brivola::tunnel
