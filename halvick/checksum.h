// The additive checksums of boot records and card structures: the wrapping sum of
// consecutive little-endian 16-bit or 32-bit words. A trailing part shorter than a
// word is not added; a size of zero or less gives 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvick {

inline uint16_t checksum_16(const uint8_t* p, long long size) {
  uint16_t acc = 0;
  for (long long i = 0; i + 1 < size; i += 2) acc = static_cast<uint16_t>(acc + (p[i] | p[i + 1] << 8));
  return acc;
}

inline uint32_t checksum_32(const uint8_t* p, long long size) {
  uint32_t acc = 0;
  for (long long i = 0; i + 3 < size; i += 4)
    acc += static_cast<uint32_t>(p[i]) | static_cast<uint32_t>(p[i + 1]) << 8 | static_cast<uint32_t>(p[i + 2]) << 16 |
           static_cast<uint32_t>(p[i + 3]) << 24;
  return acc;
}

}  // namespace halvick
