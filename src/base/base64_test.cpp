/*
 * Tests the base64 functions in three ways. It checks fixed texts in both alphabets, round trips
 * over many lengths and byte values, and the exact error text and empty output for malformed
 * input.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace brivola::base {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, KnownTextsBothAlphabets) {
  struct Case {
    std::string_view plain, std, url;
  };
  // The last case reaches alphabet indices 62 and 63, the only places where the two alphabets
  // differ. The other cases cover each remainder of the length modulo 3.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std);
    auto plain = bytes(c.plain);
    EXPECT_EQ(Base64Encode(plain), c.std);
    EXPECT_EQ(Base64URLEncode(plain), c.url);
    auto [a, errA] = Base64Decode(c.std);
    EXPECT_FALSE(errA) << errA.Text();
    EXPECT_EQ(a, plain);
    auto [b, errB] = Base64URLDecode(c.url);
    EXPECT_FALSE(errB) << errB.Text();
    EXPECT_EQ(b, plain);
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::vector<uint8_t> data;
  for (int n = 0; n < 300; n++) {
    // Because 37 is odd, n*37+11 modulo 256 takes every byte value across 256 consecutive n. The
    // length grows from 1 to 300, covering each remainder of the length modulo 3.
    data.push_back(static_cast<uint8_t>(n * 37 + 11));
    auto [a, errA] = Base64Decode(Base64Encode(data));
    ASSERT_FALSE(errA);
    ASSERT_EQ(a, data);
    auto [b, errB] = Base64URLDecode(Base64URLEncode(data));
    ASSERT_FALSE(errB);
    ASSERT_EQ(b, data);
  }
}

TEST(Base64, RejectsMalformedTexts) {
  struct Case {
    std::string_view text;
    bool url;
    std::string_view err;
  };
  // The expected offsets follow the decoder's checks. An incomplete padded group reports its
  // start, a bad character its own position, and non-zero spare bits the last data character.
  const Case cases[] = {
      {"Zg", false, "base64: illegal data at input byte 0"},     // padding missing
      {"Zg=", false, "base64: illegal data at input byte 0"},    // short padding
      {"Zm9v\n", false, "base64: illegal data at input byte 4"},  // white space
      {"Z===", false, "base64: illegal data at input byte 1"},   // too much padding
      {"Zh==", false, "base64: illegal data at input byte 1"},   // non-zero spare bits
      {"-_-_", false, "base64: illegal data at input byte 0"},   // wrong alphabet
      {"Zg==", true, "base64: illegal data at input byte 2"},    // padding in the unpadded form
      {"+/+/", true, "base64: illegal data at input byte 0"},    // wrong alphabet
      {"Zm9vY", true, "base64: illegal data at input byte 4"},   // a lone final character
      {"Zh", true, "base64: illegal data at input byte 1"},      // non-zero spare bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [out, err] = c.url ? Base64URLDecode(c.text) : Base64Decode(c.text);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.err);
    // A failed decode must return no partial bytes.
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
}  // namespace brivola::base
