// The firmware header records that module brix exports for Python callers that
// build or inspect firmware image files. Nothing in the engine reads or writes
// them; their layouts are the image formats' and are checked here at compile time.
// The device's scan records and the NOR flash table entry live with the wire
// format (protocol/device_protocol.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine_contract.h"

namespace brix {

#pragma pack(push, 1)
// Capacity information inside the image head.
struct CapacityInfo {         // ST_CAPINFO
  uint32_t SD_Capacity;       // 0
  uint32_t VM_Capacity;       // 4
  uint32_t MI_Capacity;       // 8
  uint32_t UI_Capacity;       // 12
  uint32_t udisk_addr;        // 16
  uint32_t vm_disk_cap;       // 20
  uint32_t udisk_cap;         // 24
  uint32_t hdisk_cap;         // 28
  uint32_t autorun_cap;       // 32
  uint32_t resverd[3];        // 36 (the field's name as the format spells it)
};
// One directory entry of the image head.
struct LfiDir {               // ST_LFI_DIR
  uint8_t filename[11];       // 0: 8.3 name without the dot
  uint8_t attr;               // 11
  uint8_t subtype;            // 12
  uint8_t reserved0;          // 13
  uint16_t version;           // 14
  uint32_t offset;            // 16
  uint32_t length;            // 20
  uint8_t reserve1[4];        // 24
  uint32_t checksum;          // 28
};
// The image head: a 512-byte header and a directory of 240 entries.
struct LfiHead {              // ST_LFI_HEAD
  uint32_t lfi_flag;          // 0
  uint8_t sdk_version[4];     // 4
  uint8_t version[4];         // 8
  uint16_t vid;               // 12
  uint16_t pid;               // 14
  uint32_t dir_checksum;      // 16
  CapacityInfo CapInfo;       // 20
  uint8_t reserved1[11];      // 68
  uint8_t udisk_setting;      // 79
  uint8_t usb_setup_info[48]; // 80
  uint8_t sdk_description[336];  // 128
  uint8_t reserved2[42];      // 464
  uint32_t quarnel_offset;    // 506
  uint16_t head_checksum;     // 510
  LfiDir dir_items[240];      // 512
};
// One directory entry of the second image head format.
struct ZebDir {               // ST_ZEB_DIR
  uint8_t filename[11];       // 0
  uint8_t type;               // 11
  uint32_t address;           // 12
  uint32_t offset;            // 16
  uint32_t length;            // 20
  uint32_t subtype;           // 24
  uint32_t checksum;          // 28
};
// The second image head format: a 32-byte header, 126 entries, a checksum.
struct ZebHead {              // ST_ZEB_HEAD
  uint8_t zeb_flag[4];        // 0
  uint16_t vid;               // 4
  uint16_t pid;               // 6
  uint8_t version[4];         // 8
  uint8_t date[4];            // 12
  uint32_t length;            // 16
  uint8_t sdk_version[4];     // 20
  uint8_t reserved1[8];       // 24
  ZebDir zeb_dirs[126];       // 32
  uint8_t reserved2[28];      // 4064
  uint32_t head_checksum;     // 4092
};
// The tail of an upgrade image.
struct FwuTail {              // ST_FWU_TAIL
  uint8_t length;             // 0
  uint8_t type;               // 1
  uint8_t reserved1[14];      // 2
  uint32_t fwu_checksum;      // 16
  uint32_t flag;              // 20
  uint8_t descriptor[8];      // 24
  uint8_t fwu_crc[32];        // 32
  uint8_t reserved2[444];     // 64
  uint32_t tail_checksum;     // 508
};
#pragma pack(pop)

static_assert(sizeof(CapacityInfo) == 48 && offsetof(CapacityInfo, resverd) == 36, "ST_CAPINFO layout");
static_assert(sizeof(LfiDir) == 32 && offsetof(LfiDir, checksum) == 28, "ST_LFI_DIR layout");
static_assert(sizeof(LfiHead) == 8192 && offsetof(LfiHead, CapInfo) == 20 && offsetof(LfiHead, quarnel_offset) == 506 &&
                  offsetof(LfiHead, dir_items) == 512,
              "ST_LFI_HEAD layout");
static_assert(sizeof(ZebDir) == 32 && offsetof(ZebDir, address) == 12, "ST_ZEB_DIR layout");
static_assert(sizeof(ZebHead) == 4096 && offsetof(ZebHead, zeb_dirs) == 32 && offsetof(ZebHead, head_checksum) == 4092,
              "ST_ZEB_HEAD layout");
static_assert(sizeof(FwuTail) == 512 && offsetof(FwuTail, tail_checksum) == 508, "ST_FWU_TAIL layout");

// The size of every operation object's transfer buffer: 10 MiB.
constexpr size_t CN_PAKET_SIZE = pkg::kTransferBufferSize;

}  // namespace brix
