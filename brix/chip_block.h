// Hiding a 32-bit chip identifier in a block of 2048 random bytes. The start of the
// block is cut into 32 rows of kRow bytes; bit i of the identifier is bit (i mod 8)
// of one byte of row i, the byte that the selector of bit i picks: the selector is
// the block's byte at kTail + kStride * i + kAddend, behind the rows, so storing
// the bits never changes a selector. Every other byte is plain random.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brix::chip_block {

constexpr size_t kSize = 2048;
constexpr size_t kRow = 32;      // a power of two, so a selector read as a signed byte picks the same place
constexpr size_t kTail = 1031;
constexpr size_t kStride = 31;
constexpr size_t kAddend = 17;
constexpr int kBits = 32;
static_assert(kRow * kBits <= kTail + kAddend, "every selector lies behind the rows");
static_assert(kTail + kAddend + (kBits - 1) * kStride <= kSize - 1, "every selector lies inside the block");
static_assert(256 % kRow == 0, "a selector byte picks the same place whether read signed or unsigned");

constexpr size_t selector_position(int bit) { return kTail + kStride * static_cast<size_t>(bit) + kAddend; }
constexpr size_t bit_position(int bit, uint8_t selector) {
  return selector % kRow + kRow * static_cast<size_t>(bit);
}

// Fills `out` with bytes from the system's secure random source. Throws
// std::runtime_error when the source fails.
void fill_random(uint8_t* out, size_t size);

// Stores the identifier's 32 bits into a block of kSize bytes (already random).
void hide(uint8_t* block, uint32_t id);

// Reads the identifier back; byte_at(position) answers the block's byte there.
template <class ByteAt>
uint32_t reveal(ByteAt&& byte_at) {
  uint32_t id = 0;
  for (int i = 0; i < kBits; ++i) {
    uint8_t selector = static_cast<uint8_t>(byte_at(selector_position(i)));
    uint8_t mask = static_cast<uint8_t>(1u << (i % 8));
    uint32_t v = static_cast<uint8_t>(byte_at(bit_position(i, selector))) & mask;
    id |= v << (8 * (i / 8));
  }
  return id;
}

}  // namespace brix::chip_block
