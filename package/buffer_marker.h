// The buffer marker: two 32-bit words, little-endian at byte offsets 0 and 4, that
// the engine writes into a package handle before it is opened and into every buffer
// just before the script library fills it. Our libraries refuse a handle or buffer
// without it, which catches a caller that passes the wrong memory.
#pragma once

#include <cstdint>
#include <cstring>

namespace pkg {

// 'F' 'W' 'P' 'K' and a fixed check word; any fixed pair would do, the same
// everywhere in the system.
constexpr uint32_t kMarkerWord1 = 0x4B505746u;
constexpr uint32_t kMarkerWord2 = 0x5AA5C33Cu;
constexpr size_t kMarkerSize = 8;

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
