// DNS messages in wire format (RFC 1035): the header, questions and resource
// records, parsed safely from any bytes and built with name compression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace brivola::tunnel {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kClassINET = 1;

inline constexpr uint8_t kRCodeSuccess = 0;   // NOERROR
inline constexpr uint8_t kRCodeServerFailure = 2;  // SERVFAIL

inline constexpr size_t kDNSHeaderLen = 12;

struct DNSHeader {
  uint16_t ID = 0;
  bool Response = false;  // QR
  uint8_t Opcode = 0;     // 4 bits
  bool Authoritative = false;
  bool Truncated = false;
  bool RecursionDesired = false;
  bool RecursionAvailable = false;
  bool AuthenticData = false;
  bool CheckingDisabled = false;
  uint8_t RCode = 0;  // 4 bits
  uint16_t QDCount = 0, ANCount = 0, NSCount = 0, ARCount = 0;
};

// A domain name as its labels, each 1 to 63 bytes of any value; the root is
// no labels. Kept as bytes so that a name travels back exactly as it came.
struct DNSName {
  std::vector<std::string> Labels;

  // Dotted text with a trailing dot ("example.com.", "." for the root); a dot or
  // backslash inside a label is escaped with a backslash.
  std::string String() const;
  // From dotted text (trailing dot optional); nullopt when a label is empty or
  // longer than 63 bytes, or the name is longer than 255 bytes on the wire.
  static std::optional<DNSName> Parse(const std::string& text);
  friend bool operator==(const DNSName&, const DNSName&) = default;
};

struct DNSQuestion {
  DNSName Name;
  uint16_t Type = 0;
  uint16_t Class = 0;
  friend bool operator==(const DNSQuestion&, const DNSQuestion&) = default;
};

struct DNSRecord {
  DNSName Name;
  uint16_t Type = 0;
  uint16_t Class = 0;
  uint32_t TTL = 0;
  std::vector<uint8_t> Data;  // RDATA as it stands (names inside are not expanded)
};

// Reads a message front to back; every read is checked against the message's
// length, compression pointers must point backwards and names stay within 255
// bytes, so no input makes it read outside the message or loop.
class DNSParser {
 public:
  explicit DNSParser(std::span<const uint8_t> msg) : msg_(msg) {}

  // The header; nullopt when the message is shorter than 12 bytes.
  std::optional<DNSHeader> Header();
  // The next question (call after Header, QDCount times at most); nullopt when
  // there is none left or it is malformed.
  std::optional<DNSQuestion> Question();
  // The next resource record after the questions; nullopt when none is left or
  // it is malformed.
  std::optional<DNSRecord> Record();

 private:
  std::optional<DNSName> name();

  std::span<const uint8_t> msg_;
  size_t off_ = 0;
  bool headerDone_ = false;
  DNSHeader h_;
  unsigned questions_ = 0, records_ = 0;
};

// Builds a message: header first, then questions, then records of the answer,
// authority and additional sections in that order. The counts in the header
// are those of what was added. Owner names are compressed against names
// written earlier.
class DNSBuilder {
 public:
  explicit DNSBuilder(const DNSHeader& h, size_t reserve = 512);

  void Question(const DNSQuestion& q);
  enum class Section { Answer, Authority, Additional };
  // False when the record's data is longer than 65,535 bytes or a section
  // comes before one already written.
  bool Record(Section s, const DNSRecord& r);
  // The finished message; nullopt when it grew beyond 65,535 bytes or a
  // section count overflowed.
  std::optional<std::vector<uint8_t>> Finish();

 private:
  void name(const DNSName& n);
  void put16(uint16_t v);
  void put32(uint32_t v);

  std::vector<uint8_t> b_;
  // Offsets of name suffixes already written, keyed by their exact wire form
  // (not folded to one case, so every name reads back byte for byte).
  std::unordered_map<std::string, uint16_t> names_;
  uint32_t counts_[4] = {0, 0, 0, 0};
  int section_ = 0;  // 0 questions, 1 answer, 2 authority, 3 additional
  bool failed_ = false;
};

}  // namespace brivola::tunnel
