/*
 * Scans the table in 128-byte steps, comparing four identifier bytes with 0xFF as a wildcard.
 */
#include "nor_search.h"

namespace brix {

void nor_id_bytes(uint32_t nid, uint8_t out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(nid >> (8 * i));
}

std::optional<size_t> nor_entry_offset(const uint8_t* table, size_t size, size_t capacity, uint32_t nid) {
  if (size == 0) return std::nullopt;
  if (size > capacity) size = capacity;
  uint8_t id[4];
  nor_id_bytes(nid, id);
  size_t offset = 0;
  for (; offset < size; offset += kNorEntrySize) {
    if (offset + 4 > capacity) continue;
    bool match = true;
    for (int i = 0; i < 4 && match; ++i) match = table[offset + i] == 0xFF || table[offset + i] == id[i];
    if (match) return offset;
  }
  // A non-empty table moves offset on at least once, so this cannot underflow: 384 bytes without a
  // match end at 384 and give 256.
  return offset - kNorEntrySize;
}

}  // namespace brix
