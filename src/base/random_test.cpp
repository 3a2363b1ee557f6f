#include "base/random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace brivola::base {
namespace {

TEST(RandomBytes, FillsWholeBuffersThatDiffer) {
  // 64 draws of 16 bytes: any repeat, or a buffer left untouched, means the
  // source is broken (the chance of either by luck is negligible).
  std::set<std::array<uint8_t, 16>> seen;
  for (int i = 0; i < 64; i++) {
    std::array<uint8_t, 16> b{};
    ASSERT_FALSE(RandomBytes(b));
    EXPECT_NE(b, (std::array<uint8_t, 16>{}));
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 64u);

  std::vector<uint8_t> big(1 << 20);
  ASSERT_FALSE(RandomBytes(big));
  // Every byte value shows up in a megabyte of random data.
  std::set<uint8_t> values(big.begin(), big.end());
  EXPECT_EQ(values.size(), 256u);
  ASSERT_FALSE(RandomBytes({}));
}

}  // namespace
}  // namespace brivola::base
