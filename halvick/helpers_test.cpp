/*
 * Checks the 8.3 name layout on narrow and UTF-32 text, and the 16- and 32-bit sums, against fixed
 * results. The tests share no state.
 */
#include "checksum.h"
#include "name_8_3.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Name83, LaysNamesOutInTheDirectoryEntryForm) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"boot.bin", "BOOT    BIN"}, {"kernel.img", "KERNEL  IMG"}, {"ABCDEFGH.x", "ABCDEFGHX  "},
      {".cfg", "        CFG"},   {"a.", "A          "},           {"a.b.c", "A       B.C"},
      {"Mixed_1.Tx", "MIXED_1 TX "},
  };
  for (const Case& c : cases) {
    auto got = halvick::name_8_3<char>(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
    EXPECT_EQ(got->size(), 11u);
  }
  // In turn: nine characters before the dot, four after it, no dot, empty, and "b.cd" as a
  // four-character extension.
  for (const char* none : {"ABCDEFGHI.x", "a.long", "nodot", "", "a.b.cd"})
    EXPECT_FALSE(halvick::name_8_3<char>(none)) << none;
}

TEST(Name83, CountsCharactersNotBytesForWideText) {
  // Three characters leave five blanks; counted as UTF-8 bytes they would be five and leave three.
  auto got = halvick::name_8_3<char32_t>(U"\u00e9t\u00e9.bin");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, U"\u00e9T\u00e9     BIN");  // only a-z change case
}

TEST(Checksum, SumsLittleEndianWordsAndDropsTheTail) {
  const std::vector<uint8_t> a{1, 2, 3, 4}, b{0xFF, 0xFF, 2, 0}, c{0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0};
  EXPECT_EQ(halvick::checksum_16(a.data(), 4), 0x0604);
  EXPECT_EQ(halvick::checksum_16(a.data(), 3), 0x0201);
  // 0xFFFF + 0x0002 is 0x10001, cut to 16 bits.
  EXPECT_EQ(halvick::checksum_16(b.data(), 4), 0x0001);
  EXPECT_EQ(halvick::checksum_32(c.data(), 8), 1u);
  EXPECT_EQ(halvick::checksum_32(c.data(), 7), 0xFFFFFFFFu);
  EXPECT_EQ(halvick::checksum_32(c.data(), 3), 0u);
  EXPECT_EQ(halvick::checksum_16(a.data(), 0), 0);
  EXPECT_EQ(halvick::checksum_16(a.data(), -4), 0);
  EXPECT_EQ(halvick::checksum_32(c.data(), -8), 0u);
}

}  // namespace
