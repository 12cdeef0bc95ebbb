// What the engine's modules and our three native libraries (script, host, disk)
// agree on, in one place: the buffer marker, the sizes of the package handle, the
// transfer buffer and the configuration database, and the little-endian helpers
// the packed formats are written with. Plain C++, headers only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pkg {

// --- Sizes ---

// The package handle: 520 zero-filled bytes that stand for one opened package in
// every call of the script library; once opened it holds the package path as a
// NUL-terminated text from byte 0.
constexpr size_t kHandleSize = 520;
// A transfer buffer (CN_PAKET_SIZE, 0xA00000): what the modules allocate for file
// data and what Py_GetFirmwareBin puts the configuration database into.
constexpr size_t kTransferBufferSize = 10485760;
// The database buffer that Load hands Py_OpenFirmware (0x100000 bytes): the most a
// package's configuration database may take, in all three libraries alike.
constexpr size_t kConfigLimit = 1048576;
static_assert(kConfigLimit <= kTransferBufferSize, "the configuration fits a transfer buffer");

// --- Little-endian fields ---

inline void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline void put_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// --- The buffer marker ---
// Two 32-bit words, little-endian at byte offsets 0 and 4, that the engine writes
// into a package handle before it is opened and into every buffer just before the
// script library fills it. Our libraries refuse a handle or buffer without it,
// which catches a caller that passes the wrong memory.

// 'F' 'W' 'P' 'K' and a fixed check word; any fixed pair would do, the same
// everywhere in the system.
constexpr uint32_t kMarkerWord1 = 0x4B505746u;
constexpr uint32_t kMarkerWord2 = 0x5AA5C33Cu;
constexpr size_t kMarkerSize = 8;

inline void put_marker(void* buffer) {
  auto* p = static_cast<uint8_t*>(buffer);
  put_le32(p, kMarkerWord1);
  put_le32(p + 4, kMarkerWord2);
}
inline bool has_marker(const void* buffer) {
  auto* p = static_cast<const uint8_t*>(buffer);
  return get_le32(p) == kMarkerWord1 && get_le32(p + 4) == kMarkerWord2;
}

}  // namespace pkg
