#include <gtest/gtest.h>

#include <set>

#include "base/random.h"

namespace zp {
namespace {

TEST(RandomHex, ShapeAndFreshness) {
  for (size_t n : {0u, 1u, 6u, 16u, 300u}) {
    SCOPED_TRACE(n);
    auto a = randomHex(n);
    auto b = randomHex(n);
    ASSERT_TRUE(a.ok()) << a.error().message();
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(a.value().size(), 2 * n);
    EXPECT_EQ(a.value().find_first_not_of("0123456789abcdef"), std::string::npos) << a.value();
    if (n >= 6) {
      EXPECT_NE(a.value(), b.value());
    }
  }
}

// Over a few thousand bytes every digit turns up in both nibble positions,
// which a source stuck on part of the range or a broken nibble split would not
// give.
TEST(RandomHex, EveryDigitInBothPositions) {
  auto r = randomHex(4096);
  ASSERT_TRUE(r.ok());
  std::set<char> high, low;
  for (size_t i = 0; i < r.value().size(); i += 2) {
    high.insert(r.value()[i]);
    low.insert(r.value()[i + 1]);
  }
  EXPECT_EQ(high.size(), 16u);
  EXPECT_EQ(low.size(), 16u);
}

TEST(RandomHex, ManyTokensAreDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) seen.insert(randomHex(6).value());
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace zp
