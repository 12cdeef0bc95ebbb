/*
 * Checks that an identifier survives being hidden and read back, that its bits sit in separate
 * rows and depend on no bytes but their own and the selectors, and that the same identifier gives
 * a new block each time.
 */
#include "chip_block.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace brix::chip_block {
namespace {

std::vector<uint8_t> hidden(uint32_t id) {
  std::vector<uint8_t> block(kSize);
  fill_random(block.data(), block.size());
  hide(block.data(), id);
  return block;
}

uint32_t revealed(const std::vector<uint8_t>& block) {
  return reveal([&](size_t i) { return block.at(i); });
}

TEST(ChipBlock, RoundTrip) {
  for (uint32_t id : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0x12345678u, 0xA5A5A5A5u})
    EXPECT_EQ(revealed(hidden(id)), id) << id;
}

TEST(ChipBlock, OneBitPerRowAndOtherBytesDoNotMatter) {
  std::vector<uint8_t> block = hidden(0xFFFFFFFFu);
  std::set<size_t> used;
  for (int i = 0; i < kBits; ++i) {
    size_t p = bit_position(i, block[selector_position(i)]);
    EXPECT_GE(p, kRow * i);
    EXPECT_LT(p, kRow * (i + 1));
    EXPECT_TRUE(block[p] & (1u << (i % 8)));
    used.insert(p);
    used.insert(selector_position(i));
  }
  // Only the 32 carrying bytes and the 32 selectors keep their value, so reading back the same
  // identifier shows that no other byte counts.
  for (size_t i = 0; i < kSize; ++i)
    if (!used.count(i)) block[i] ^= 0xFF;
  EXPECT_EQ(revealed(block), 0xFFFFFFFFu);
}

TEST(ChipBlock, FreshRandomEachTime) {
  // The identifier is 7 in both, so the difference can only come from the random bytes.
  EXPECT_NE(hidden(7), hidden(7));
}

}  // namespace
}  // namespace brix::chip_block
