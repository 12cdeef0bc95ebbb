/*
 * Checks the arithmetic and byte layout of the card functions against numbers written out by hand,
 * with no card and no interpreter involved. The volume tests go from a capacity through
 * data_sectors, cluster_size and fat_size to the sector where each area starts, and a sweep then
 * checks the table size formula near its rounding points. The remaining tests compare the boot
 * sector, table start and checksum byte for byte, and probe the rounding and overlap helpers at
 * their limits. The tests share no state and can run in any order.
 */
#include "card_layout.h"
#include "failures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <tuple>
#include <vector>

namespace {

using card::Volume;

// The first and last rows are the smallest and largest capacities accepted. Traced for the first:
// D = 143360 - 12288 = 131072 and s = 2, so F = ceil(131012 / 258) = 508, the second table starts
// at 12288 + 508 = 12796 and the root at 12796 + 508 = 13304.
TEST(CardLayout, WorkedVolumes) {
  struct Case {
    int64_t cap, d;
    int s;
    int64_t f, second, root;
  };
  for (const Case& c : {Case{143360, 131072, 2, 508, 12796, 13304}, Case{274432, 262144, 4, 510, 12798, 13308},
                        Case{7744512, 7732224, 8, 7537, 19825, 27362},
                        Case{31116288, 31104000, 8, 30316, 42604, 72920},
                        Case{67121151, 67108863, 8, 65409, 77697, 143106}}) {
    SCOPED_TRACE(c.cap);
    auto v = card::volume_for(c.cap);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->data_sectors, c.d);
    EXPECT_EQ(v->sectors_per_cluster, c.s);
    EXPECT_EQ(v->table_sectors, c.f);
    EXPECT_EQ(v->first_table(), 12288);
    EXPECT_EQ(v->second_table(), c.second);
    EXPECT_EQ(v->root(), c.root);
    EXPECT_EQ(v->end(), c.root + 16);
  }
}

TEST(CardLayout, ClusterSizeBoundsAndCapacityFailures) {
  using tolvane::failures::DISK_TOO_LARGE, tolvane::failures::DISK_TOO_SMALL;
  // Stands for success in the table below. Case keeps a reference to its failure, so this object
  // has to outlive the loop.
  const fw::CodeText none{"", 0, ""};
  struct Case {
    int64_t d;
    int s;
    const fw::CodeText& failure;
  };
  // The rows sit on both sides of each bound, because the comparisons in cluster_size are strict:
  // 262143 still gets 2 sectors per cluster, 262144 already gets 4.
  for (const Case& c : {Case{-12288, 0, DISK_TOO_SMALL}, Case{131071, 0, DISK_TOO_SMALL}, Case{131072, 2, none},
                        Case{262143, 2, none}, Case{262144, 4, none}, Case{2097151, 4, none},
                        Case{2097152, 8, none}, Case{67108863, 8, none}, Case{67108864, 0, DISK_TOO_LARGE}}) {
    SCOPED_TRACE(c.d);
    card::ClusterChoice got = card::cluster_size(c.d);
    EXPECT_EQ(got.sectors_per_cluster, c.s);
    EXPECT_EQ(got.code, c.failure.code);
    EXPECT_STREQ(got.text, c.failure.text);
  }
  // The nearest refused capacities: 143359 - 12288 = 131071 is one sector too few, and 67121152 -
  // 12288 = 67108864 is one too many.
  EXPECT_FALSE(card::volume_for(143359));
  EXPECT_FALSE(card::volume_for(67121152));
  // The lowest capacities are too small, not wrapped round to a huge data area.
  for (int64_t cap : {INT64_MIN, INT64_MIN + 12287, int64_t{-1}}) {
    SCOPED_TRACE(cap);
    // The code is given as a number here, so a changed value of DISK_TOO_SMALL fails this line,
    // while the table above would follow the constant.
    EXPECT_EQ(card::cluster_size(card::data_sectors(cap)).code, -66);
    EXPECT_FALSE(card::volume_for(cap));
  }
}

// Sectors per table: the least whole number F with F * (128s + 2) >= D - 64 + 2s.
// Swept over every capacity of each cluster size where that division leaves a
// remainder of 0, 1 or 2, or falls one short of a whole, where rounding faults show.
TEST(CardLayout, TableSizeIsTheFormulasCeilingAcrossCapacities) {
  for (auto [low, high, s] : {std::tuple<int64_t, int64_t, int>{131072, 262143, 2},
                              {262144, 2097151, 4}, {2097152, 67108863, 8}}) {
    const int64_t den = 128 * s + 2;
    // The bound is high + 1 because remainder -1 can bring a d just past the range back onto its
    // last sector.
    for (int64_t k = (low - 64 + 2 * s) / den; k * den + 64 - 2 * s <= high + 1; ++k) {
      for (int64_t remainder : {-1, 0, 1, 2}) {
        // Makes the numerator exactly k * den + remainder, so F must be k for -1 and 0, and k + 1
        // for 1 and 2. With s = 2 and k = 508, d = 131124 needs 508 sectors and d = 131125 needs
        // 509.
        int64_t d = k * den + 64 - 2 * s + remainder;
        if (d < low || d > high) continue;
        auto v = card::volume_for(d + card::kReserve);
        int64_t need = d - 64 + 2 * s;
        // F has to be large enough and F - 1 too small; together these fix the ceiling without
        // repeating the division under test.
        if (!v || v->sectors_per_cluster != s || v->table_sectors * den < need ||
            (v->table_sectors - 1) * den >= need) {
          ADD_FAILURE() << "data sectors " << d << ", s " << s << ": "
                        << (v ? std::to_string(v->table_sectors) + " table sectors" : "refused");
          // Stops at the first mismatch, since a wrong formula would otherwise report thousands of
          // them.
          return;
        }
      }
    }
  }
}

TEST(CardLayout, BootSectorBytes) {
  Volume v{7732224, 8, 7537};  // 0x0075FC00 sectors, 0x1D71 per table
  card::BootSector b = card::boot_sector(v);
  uint8_t bytes[512];
  // The whole record is compared, so a stray value in a reserved field fails too. The multi-byte
  // fields are copied in the host's byte order, and the expected bytes are little-endian.
  std::memcpy(bytes, &b, 512);
  std::vector<uint8_t> want(512, 0);
  auto put = [&](size_t at, std::initializer_list<uint8_t> v) {
    for (uint8_t x : v) want[at++] = x;
  };
  put(0, {0xEB, 0x58, 0x90, 0x00});
  // High byte of 512, 8 sectors per cluster, 0x3000 reserved sectors with the low byte first, and
  // two tables.
  put(12, {0x02, 0x08, 0x00, 0x30, 0x02});
  put(21, {0xF8});
  put(32, {0x00, 0xFC, 0x75, 0x00, 0x71, 0x1D, 0x00, 0x00});
  put(44, {0x02, 0x00, 0x00, 0x00});
  put(66, {0x29});
  put(82, {'F', 'A', 'T', '3', '2', ' ', ' ', ' '});
  put(446, {0xFF, 0xFF});
  put(510, {0x55, 0xAA});
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 512), want);
}

TEST(CardLayout, TableStart) {
  // A full sector, so that a write past the first 12 bytes shows up.
  std::vector<uint8_t> t(512, 0);
  card::put_table_start(t.data());
  std::vector<uint8_t> want{0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  want.resize(512, 0);
  EXPECT_EQ(t, want);
}

TEST(CardLayout, MbrecChecksum) {
  std::vector<uint8_t> s(512, 0);
  s[0] = s[1] = 0xAB;  // the checksum's own place is not added
  EXPECT_EQ(card::mbrec_checksum(s.data()), 0x1234);
  // The low byte comes first: 0xEDCC + 0x1234 = 0x10000, which is 0 in 16 bits. Swapped bytes
  // would give 0xDF21.
  s[2] = 0xCC;  // words summing to 0xEDCC wrap to 0
  s[3] = 0xED;
  EXPECT_EQ(card::mbrec_checksum(s.data()), 0x0000);
  std::fill(s.begin() + 2, s.end(), 0xFF);  // 255 words of 0xFFFF: -255 + 0x1234
  EXPECT_EQ(card::mbrec_checksum(s.data()), static_cast<uint16_t>(0x1234 - 255));
}

TEST(CardLayout, PieceSectorsRoundUp) {
  EXPECT_EQ(card::piece_sectors(512), 1);
  EXPECT_EQ(card::piece_sectors(513), 2);
  EXPECT_EQ(card::piece_sectors(1024), 2);
  EXPECT_EQ(card::piece_sectors(4097), 9);
  EXPECT_EQ(card::piece_sectors(0), 0);
  // INT64_MAX leaves a remainder of 511, hence the extra sector; adding 511 before dividing would
  // overflow.
  EXPECT_EQ(card::piece_sectors(INT64_MAX), INT64_MAX / 512 + 1);  // no overflow on the way
}

TEST(CardLayout, OverlapWithTheVolumeIsHalfOpen) {
  Volume v{131072, 2, 508};  // tables and root area: sectors 12288 to 13319
  struct Case {
    int64_t first, count;
    bool overlaps;
  };
  // Ranges that merely touch are free: 12000 + 288 ends at 12288, where the tables begin, and one
  // more sector overlaps. Sector 100000 counts as free although it lies in the data area, because
  // only the boot sector, tables and root area are protected.
  for (const Case& c : {Case{0, 1, true}, Case{1, 12287, false}, Case{8, 2, false}, Case{12000, 288, false},
                        Case{12000, 289, true}, Case{13319, 1, true}, Case{13320, 100, false},
                        Case{12500, 1, true}, Case{100000, 8, false},
                        // Values whose sum leaves the 64-bit range.
                        Case{12000, INT64_MAX, true}, Case{-5, INT64_MAX, true}, Case{INT64_MAX, INT64_MAX, false},
                        Case{INT64_MIN, INT64_MAX, false}, Case{INT64_MIN, 1, false}}) {
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.count));
    EXPECT_EQ(!card::volume_overlap(v, c.first, c.count).empty(), c.overlaps);
  }
  // The message names the last sector inclusively, so end() = 13320 appears as 13319.
  EXPECT_EQ(card::volume_overlap(v, 13000, 8), "the allocation tables and root directory (sectors 12288 to 13319)");
  EXPECT_EQ(card::volume_overlap(v, 0, 8), "the boot sector (sector 0)");
}

}  // namespace
