#include "card_layout.h"

#include "failures.h"

#include <cstdint>
#include <cstring>

namespace card {

using pkg::put_le32;

ClusterChoice cluster_size(int64_t d) {
  // Bounds in sectors of the data area: 64 MiB, 128 MiB, 1 GiB, 32 GiB.
  if (d < 0x20000) return {0, tolvane::failures::DISK_TOO_SMALL.code, tolvane::failures::DISK_TOO_SMALL.text};
  if (d < 0x40000) return {2, 0, ""};
  if (d < 0x200000) return {4, 0, ""};
  if (d < 0x4000000) return {8, 0, ""};
  return {0, tolvane::failures::DISK_TOO_LARGE.code, tolvane::failures::DISK_TOO_LARGE.text};
}

int64_t fat_size(int64_t d, int s) {
  int64_t num = d - 64 + 2 * s, den = 128 * static_cast<int64_t>(s) + 2;
  return num / den + (num % den != 0 ? 1 : 0);
}

std::optional<Volume> volume_for(int64_t capacity) {
  int64_t d = data_sectors(capacity);
  ClusterChoice c = cluster_size(d);
  if (c.code != 0) return std::nullopt;
  return Volume{d, c.sectors_per_cluster, fat_size(d, c.sectors_per_cluster)};
}

BootSector boot_sector(const Volume& v) {
  BootSector b;
  std::memset(&b, 0, sizeof b);
  b.dbr_flag = kJumpAndNop;
  b.bytes_per_sec = static_cast<uint8_t>(kSectorSize / 256);
  b.sec_per_clust = static_cast<uint8_t>(v.sectors_per_cluster);
  b.reserve_zone = static_cast<uint16_t>(kReserve);
  b.data1 = kTableCount;
  b.data2 = kMediaDescriptor;
  b.total_sec = static_cast<uint32_t>(v.data_sectors);
  b.fat_size = static_cast<uint32_t>(v.table_sectors);
  b.data3 = kRootCluster;
  b.data4 = kExtendedSignature;
  std::memcpy(b.data5, kFileSystemType, sizeof b.data5);
  b.data6 = kUnpartitionedMark;
  b.data7 = kBootSignature;
  return b;
}

void put_table_start(uint8_t* table) {
  put_le32(table, 0x0FFFFFF8u);      // entry 0: the media descriptor in the low byte
  put_le32(table + 4, 0xFFFFFFFFu);  // entry 1: reserved
  put_le32(table + 8, 0x0FFFFFFFu);  // entry 2: end of chain, the root directory
}

uint16_t mbrec_checksum(const uint8_t* sector) {
  uint32_t sum = 0x1234;
  for (int i = 2; i < 512; i += 2) sum += static_cast<uint32_t>(sector[i]) | static_cast<uint32_t>(sector[i + 1]) << 8;
  return static_cast<uint16_t>(sum);
}

std::string volume_overlap(const Volume& v, int64_t first, int64_t count) {
  if (count <= 0) return "";
  // One past the last sector; a sum beyond the 64-bit range is held at its largest
  // value instead of wrapping, which changes no answer (no volume ends that far).
  int64_t end = first > INT64_MAX - count ? INT64_MAX : first + count;
  if (first < 1 && end > 0) return "the boot sector (sector 0)";
  if (first < v.end() && end > kReserve)
    return "the allocation tables and root directory (sectors " + std::to_string(kReserve) + " to " +
           std::to_string(v.end() - 1) + ")";
  return "";
}

}  // namespace card
