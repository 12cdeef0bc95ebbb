/*
 * Checks `decimal_low32` on accepted texts, on numbers longer than 32 bits and on refused texts.
 */
#include "integer_text.h"

#include <gtest/gtest.h>

namespace brix {
namespace {

TEST(DecimalLow32, AcceptsDecimalTexts) {
  // 4294967296 is 2^32, so its low 32 bits are 0, and one more gives 1.
  struct Case {
    const char* text;
    uint32_t value;
  } cases[] = {{"4096", 4096},           {"0", 0},
               {" 12 \t", 12},           {"+7", 7},
               {"-1", 0xFFFFFFFFu},      {"4294967296", 0},
               {"4294967297", 1},        {"00012", 12}};
  for (const Case& c : cases) {
    auto got = decimal_low32(c.text);
    // Ends the test on a refusal, since reading an empty optional below is undefined.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.value) << c.text;
  }
}

TEST(DecimalLow32, LongTextsKeepTheLowBits) {
  // 10^30 mod 2^32, worked out independently: 10^30 = 2^30 * 5^30, and
  // 5^30 mod 4 = 1, so 10^30 mod 2^32 = 2^30.
  EXPECT_EQ(*decimal_low32("1000000000000000000000000000000"), 1u << 30);
  EXPECT_EQ(*decimal_low32("-1000000000000000000000000000000"), 0u - (1u << 30));
}

TEST(DecimalLow32, RefusesEverythingElse) {
  // "1 2" shows that blanks count only at the ends, "--1" that one sign is the limit.
  for (const char* text : {"", " ", "+", "-", "0x1000", "12a", "1_000", "1.5", "1e3", "--1", "1 2", "\xd9\xa1"})
    EXPECT_FALSE(decimal_low32(text).has_value()) << text;
}

}  // namespace
}  // namespace brix
