#include "nor_search.h"

#include <gtest/gtest.h>

#include <vector>

namespace brix {
namespace {

// A table of entries, each given by its four identifier bytes.
std::vector<uint8_t> table(std::initializer_list<std::array<uint8_t, 4>> ids) {
  std::vector<uint8_t> t;
  for (const auto& id : ids) {
    std::vector<uint8_t> entry(kNorEntrySize, 0x11);
    std::copy(id.begin(), id.end(), entry.begin());
    t.insert(t.end(), entry.begin(), entry.end());
  }
  return t;
}

std::optional<size_t> search(const std::vector<uint8_t>& t, uint32_t nid) {
  return nor_entry_offset(t.data(), t.size(), t.size(), nid);
}

TEST(NorSearch, IdentifierBytesLeastSignificantFirst) {
  uint8_t b[4];
  nor_id_bytes(0x201, b);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0x01, 0x02, 0x00, 0x00}));
}

TEST(NorSearch, MatchesWildcardsFirstMatchAndDefault) {
  auto t = table({{0x00, 0x00, 0x02, 0x01}, {0x01, 0x02, 0x00, 0x00}, {0x17, 0x40, 0xFF, 0xFF},
                  {0x17, 0x40, 0x00, 0x00}, {0xAA, 0xBB, 0xCC, 0xDD}});
  EXPECT_EQ(search(t, 0x201), 128u);          // not the byte-reversed entry before it
  EXPECT_EQ(search(t, 0x00004017), 256u);     // wildcard entry wins over the exact one after it
  EXPECT_EQ(search(t, 0x12344017), 256u);
  EXPECT_EQ(search(t, 0x00004117), 512u);     // no match: the last entry
  auto all = table({{0x01, 0x02, 0x03, 0x04}, {0xFF, 0xFF, 0xFF, 0xFF}, {0x05, 0x06, 0x07, 0x08}});
  EXPECT_EQ(search(all, 0x08070605), 256u - 128u);  // the all-wildcard entry ends the search
}

TEST(NorSearch, EmptyAndRaggedTables) {
  std::vector<uint8_t> none;
  EXPECT_FALSE(nor_entry_offset(none.data(), 0, 0, 1).has_value());
  auto t = table({{1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}});
  // 200 bytes: the loop stops at 256, so the default starts at 128.
  EXPECT_EQ(nor_entry_offset(t.data(), 200, t.size(), 0x09090909), 128u);
  // A size beyond the buffer is cut to it; an entry whose identifier bytes lie
  // past the buffer is not compared (the caller copies only what the buffer holds).
  EXPECT_EQ(nor_entry_offset(t.data(), 1000, 130, 0x01010101), 0u);
  EXPECT_EQ(nor_entry_offset(t.data(), 1000, 130, 0x02020202), 128u);
}

}  // namespace
}  // namespace brix
