// The card's layout, without any interpreter: an empty FAT32 volume from sector 0
// whose reserved area of 12288 sectors carries the card boot records and the
// firmware file, the boot sector record, the start of the allocation tables, the
// boot record checksum and the sectors each piece takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine_contract.h"

namespace card {

// --- Fixed quantities of the layout ---
constexpr int64_t kSectorSize = 512;        // the only sector size the card maker knows
constexpr int64_t kReserve = 12288;         // 0x3000 sectors (6 MiB) before the first table
constexpr uint8_t kTableCount = 2;          // two allocation tables, written from one image
constexpr uint32_t kRootCluster = 2;        // the root directory is the first data cluster
constexpr int64_t kRootSectors = 16;        // sectors cleared at the start of the data area
constexpr uint8_t kMediaDescriptor = 0xF8;  // fixed (non-removable) media
constexpr uint8_t kExtendedSignature = 0x29;  // says that serial number and label follow
constexpr size_t kTransferBufferSize = pkg::kTransferBufferSize;  // CN_PAKET_SIZE, the maker's `buffer`

// Sectors where the pieces of the package land in the reserved area.
constexpr int64_t kMbrecSector = 8;
constexpr int64_t kBrecSector = 9;

// --- The boot sector record (ST_DBR) ---
// Packed, little-endian; each field names the FAT32 boot sector bytes it covers.
#pragma pack(push, 1)
struct BootSector {
  uint32_t dbr_flag;        // 0: jump EB 58 (over the 0x5A-byte header), NOP 90, first OEM byte 00
  uint8_t reserve1[8];      // 4: rest of the OEM name, low byte of bytes per sector
  uint8_t bytes_per_sec;    // 12: high byte of bytes per sector: 2, so the 16-bit field reads 512
  uint8_t sec_per_clust;    // 13: 2, 4 or 8 (cluster_size)
  uint16_t reserve_zone;    // 14: reserved sectors, kReserve
  uint8_t data1;            // 16: number of tables, kTableCount
  uint32_t reserve2;        // 17: root entry count and 16-bit total sectors, 0 on FAT32
  uint8_t data2;            // 21: media descriptor, kMediaDescriptor
  uint8_t reserve3[10];     // 22: 16-bit table size, sectors per track, heads, hidden sectors
  uint32_t total_sec;       // 32: 32-bit total sectors: capacity minus kReserve
  uint32_t fat_size;        // 36: sectors per table (fat_size)
  uint32_t reserve4;        // 40: extended flags and version
  uint32_t data3;           // 44: first cluster of the root directory, kRootCluster
  uint8_t reserve5[18];     // 48: information and backup sector numbers (none), reserved, drive
  uint8_t data4;            // 66: extended boot signature, kExtendedSignature
  uint8_t reserve6[15];     // 67: serial number and label, all zero
  uint8_t data5[8];         // 82: file system type text "FAT32   "
  uint8_t reserve7[356];    // 90: boot code, none
  uint16_t data6;           // 446: 0xFFFF where a partitioned disk has its first entry's status and head
  uint8_t reserve8[62];     // 448: rest of the place of the partition entries
  uint16_t data7;           // 510: boot sector signature 0xAA55 (bytes 55 AA)
};
#pragma pack(pop)
static_assert(sizeof(BootSector) == 512, "the boot sector is one sector");
static_assert(offsetof(BootSector, total_sec) == 32 && offsetof(BootSector, data4) == 66 &&
                  offsetof(BootSector, data5) == 82 && offsetof(BootSector, data6) == 446,
              "fields at the offsets of the FAT32 boot sector");

constexpr uint32_t kJumpAndNop = 0x009058EB;
constexpr uint16_t kUnpartitionedMark = 0xFFFF;
constexpr uint16_t kBootSignature = 0xAA55;
constexpr char kFileSystemType[9] = "FAT32   ";

// --- The volume ---

// The cluster size for a data area of `data_sectors` (capacity minus kReserve), or
// the failure that the capacity check reports.
struct ClusterChoice {
  int sectors_per_cluster;  // 0 on failure
  long code;                // 0, or DISK_TOO_SMALL or DISK_TOO_LARGE of failures.h
  const char* text;         // "" or the failure text
};
ClusterChoice cluster_size(int64_t data_sectors);

// The data area of a card of `capacity` sectors: capacity minus kReserve. A
// capacity so low that the difference does not fit counts as the lowest one, so
// a hostile capacity is refused as too small rather than wrapping round.
constexpr int64_t data_sectors(int64_t capacity) {
  return capacity < INT64_MIN + kReserve ? INT64_MIN : capacity - kReserve;
}

// Sectors per table: ceil((D - 64 + 2s) / (128s + 2)). Each sector of a table
// holds 128 four-byte entries; the formula keeps the count of the layout as it
// was first defined (subtrahend 64, not the reserved count).
int64_t fat_size(int64_t data_sectors, int sectors_per_cluster);

// Where everything of the volume lies, for a capacity that passes the check.
struct Volume {
  int64_t data_sectors;     // D = capacity - kReserve, the boot sector's total_sec
  int sectors_per_cluster;  // s
  int64_t table_sectors;    // F
  int64_t first_table() const { return kReserve; }
  int64_t second_table() const { return kReserve + table_sectors; }
  int64_t root() const { return kReserve + 2 * table_sectors; }
  int64_t end() const { return root() + kRootSectors; }  // first sector after the root area
};
std::optional<Volume> volume_for(int64_t capacity);

// The boot sector of `v`: a zeroed record with the fields above set.
BootSector boot_sector(const Volume& v);

// The first three entries of a table (12 bytes at `table`): media entry
// 0x0FFFFFF8, the reserved entry 0xFFFFFFFF, and end of chain 0x0FFFFFFF for the
// root directory's only cluster. The rest of the table stays zero.
constexpr size_t kTableStartBytes = 12;
void put_table_start(uint8_t* table);

// --- The pieces ---

// The boot record's checksum: the 255 little-endian 16-bit words at bytes 2 to
// 511 of `sector`, plus 0x1234, modulo 65536. Stored little-endian at bytes 0-1.
uint16_t mbrec_checksum(const uint8_t* sector);

// Sectors a piece of `bytes` takes: whole sectors, the last one completed by zeros.
// Rounded up without adding first, so no size overflows.
inline int64_t piece_sectors(int64_t bytes) { return bytes / kSectorSize + (bytes % kSectorSize > 0 ? 1 : 0); }

// "" when the sectors [first, first + count) leave the volume alone, else a text
// saying what they reach into: the boot sector (sector 0) or the tables and root
// directory area [kReserve, v.end()).
std::string volume_overlap(const Volume& v, int64_t first, int64_t count);

}  // namespace card
