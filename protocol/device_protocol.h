// The wire format between the engine and a device in its USB download mode (TROV):
// the 16-byte extended command, the command codes, the scan result records and the
// NOR flash table entry. Plain C++, shared by module brix (which packs commands and
// reads answers) and by our simulated host library (which parses and answers them).
// Every layout is packed, little-endian, and checked here at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine_contract.h"

namespace proto {

// --- Command codes (the `subcode` byte of an extended command) ---
constexpr uint8_t RW_PHY_AREA_DATA = 16;     // 0x10: write into the device's storage
constexpr uint8_t WRITE_LFI = 16;            // same number: the payload write
constexpr uint8_t ACCESS_INTERNAL_RAM = 19;  // 0x13: place a program image in RAM
constexpr uint8_t SWITCH_FW = 32;            // 0x20: run the server program just loaded
constexpr uint8_t CALL_ENTRY = 33;           // 0x21: call a program's entry
constexpr uint8_t POLLING_READY = 34;        // 0x22: unused by the stages
constexpr uint8_t GET_STATUS = 35;           // 0x23: read the last program's result record
constexpr uint8_t DOWNLOAD_IMAGE = 96;       // 0x60: unused by the stages

// --- Storage addresses of the write commands (the `addr` field) ---
constexpr uint32_t kMasterBootRecordAddress = 0x40000000;  // MBREC, 512 or 1024 bytes
constexpr uint32_t kBootRecordAddress = 0x46000000;        // BREC
constexpr uint32_t kPayloadBase = 0xC0000000;              // WFILE: base + byte offset (mod 2^32)
constexpr uint32_t kTransferOverAddress = 0xFF000000;      // 512 zero bytes end the session
constexpr uint32_t kTransferOverLength = 512;
constexpr uint32_t kFirmwareScanEntryOffset = 512;         // the scan program's entry past its load address

// Identifier words that the hardware scan answers for a flash of type 0xC000.
constexpr uint32_t kFlashC000Word1 = 0x1234;
// Flash types as the hardware scan decides them.
constexpr uint32_t kFlashTypeC000 = 0xC000;
constexpr uint32_t kFlashTypeNor = 0xD000;

// --- The extended command: 16 bytes ---
#pragma pack(push, 1)
struct ExtCommand {
  uint8_t subcode;      // 0: command code (low 8 bits)
  uint8_t p0, p1, p2;   // 1-3: parameters (low 8 bits); 0 in every command of the stages
  uint8_t length[4];    // 4-7: byte count of the data phase, u32 LE
  uint8_t addr[4];      // 8-11: device address, u32 LE
  uint8_t zero[4];      // 12-15: always zero
};
#pragma pack(pop)
static_assert(sizeof(ExtCommand) == 16, "the extended command is 16 bytes");

// The little-endian fields, with the helpers every packed format of the system uses.
inline void put_u32(uint8_t* p, uint32_t v) { pkg::put_le32(p, v); }
inline uint32_t get_u32(const uint8_t* p) { return pkg::get_le32(p); }
inline uint16_t get_u16(const uint8_t* p) { return pkg::get_le16(p); }

// Packs a command into 16 bytes at `out`: all 16 are overwritten, each integer
// keeps its low bits (8 for code and parameters, 32 for length and address).
inline void pack_ext_command(uint8_t* out, uint64_t subcode, uint64_t p0, uint64_t p1, uint64_t p2,
                             uint64_t length, uint64_t addr) {
  std::memset(out, 0, sizeof(ExtCommand));
  out[0] = static_cast<uint8_t>(subcode);
  out[1] = static_cast<uint8_t>(p0);
  out[2] = static_cast<uint8_t>(p1);
  out[3] = static_cast<uint8_t>(p2);
  put_u32(out + 4, static_cast<uint32_t>(length));
  put_u32(out + 8, static_cast<uint32_t>(addr));
}

struct DecodedCommand {
  uint8_t subcode, p0, p1, p2;
  uint32_t length, addr;
  bool tail_zero;  // bytes 12-15 all zero
};
inline DecodedCommand decode_ext_command(const uint8_t* in) {
  return DecodedCommand{in[0], in[1], in[2], in[3], get_u32(in + 4), get_u32(in + 8),
                        in[12] == 0 && in[13] == 0 && in[14] == 0 && in[15] == 0};
}

// --- Result records and the NOR flash table entry ---
#pragma pack(push, 1)
// The hardware-scan program's answer to GET_STATUS.
struct HwScanRecord {        // ST_HWSC
  uint8_t type[2];           // 0
  uint8_t flag[14];          // 2
  uint32_t flash_id[2];      // 16: [0] != 0: type 0; (0, 0x1234): 0xC000; (0, id): NOR with chip id
  uint32_t address;          // 24
  uint8_t resevred[128];     // 28 (the field's name as the firmware spells it)
};
// The firmware-scan program's answer to GET_STATUS.
struct FwScanRecord {        // ST_FWSC
  uint8_t type[2];           // 0
  uint16_t vid;              // 2
  uint16_t pid;              // 4
  uint8_t flag[14];          // 6
  uint32_t logic_cap;        // 20
  uint16_t status;           // 24: 0 = the scan succeeded
  uint16_t logic_block;      // 26
  uint32_t lfi_cap;          // 28
  uint32_t vm_cap;           // 32
  uint8_t resevred[476];     // 36
};
// One entry of the NOR flash table: the descriptor of one chip.
struct NorChipEntry {        // NOR_CHPI_ID
  uint8_t chipid[4];         // 0: identifier bytes, least significant first; 0xFF matches any byte
  uint32_t capacity;         // 4: bytes
  uint8_t erase_unit[20];    // 8
  uint8_t dma_write;         // 28
  uint8_t write_cmd;         // 29
  uint8_t erase_cmd;         // 30
  uint8_t erase_mode;        // 31
  uint8_t reserved[80];      // 32
  uint8_t name[16];          // 112
};
#pragma pack(pop)
static_assert(sizeof(HwScanRecord) == 156 && offsetof(HwScanRecord, flash_id) == 16, "ST_HWSC layout");
static_assert(sizeof(FwScanRecord) == 512 && offsetof(FwScanRecord, status) == 24, "ST_FWSC layout");
static_assert(sizeof(NorChipEntry) == 128 && offsetof(NorChipEntry, name) == 112, "NOR_CHPI_ID layout");

// Where the firmware-scan program for a NOR flash carries the chip descriptor:
// the whole entry at image bytes 128-255, its capacity again at bytes 12-15.
constexpr size_t kNorDescriptorOffset = 128;
constexpr size_t kNorCapacityOffset = 12;

}  // namespace proto
