// Looking up a NOR flash chip in the package's NOR flash table: a plain sequence
// of 128-byte descriptors whose first four bytes are the chip identifier, least
// significant byte first; 0xFF in a descriptor matches any identifier byte. The
// first matching descriptor wins; when none matches, the last one is the default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace brix {

constexpr size_t kNorEntrySize = 128;

// The identifier's four bytes, least significant first.
void nor_id_bytes(uint32_t nid, uint8_t out[4]);

// The offset of the descriptor for `nid` in a table of `size` bytes, read into a
// buffer of `capacity` bytes (size <= capacity). Nothing when the table is empty.
// Nothing is read outside the buffer: an entry whose identifier bytes would lie
// past it does not match. For a table whose size is not a multiple of 128 the
// default starts at the last multiple of 128 below the size.
std::optional<size_t> nor_entry_offset(const uint8_t* table, size_t size, size_t capacity, uint32_t nid);

}  // namespace brix
