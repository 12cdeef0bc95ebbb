/*
 * Filling a block with random bytes comes first and storing the identifier second, because filling
 * after hide would wipe the stored bits and the selectors.
 */
#include "chip_block.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#if defined(__linux__)
#include <sys/random.h>
#endif

namespace brix::chip_block {

void fill_random(uint8_t* out, size_t size) {
  size_t done = 0;
#if defined(__linux__)
  while (done < size) {
    ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // an old kernel without getrandom: the device file below
    }
    // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
#endif
  if (done < size) {
    std::FILE* f = std::fopen("/dev/urandom", "rb");
    if (!f) throw std::runtime_error("no secure random source available");
    size_t n = std::fread(out + done, 1, size - done, f);
    std::fclose(f);
    if (n != size - done) throw std::runtime_error("the secure random source gave too few bytes");
  }
}

void hide(uint8_t* block, uint32_t id) {
  for (int i = 0; i < kBits; ++i) {
    // For bit 10 the selector is byte 1358; a value of 69 gives 69 % 32 = 5, so the bit goes to
    // byte 325.
    size_t position = bit_position(i, block[selector_position(i)]);
    uint8_t mask = static_cast<uint8_t>(1u << (i % 8));
    // The byte is random already, so a 0 bit must be cleared, not just left alone.
    if (id & (1u << i))
      block[position] |= mask;
    else
      block[position] &= static_cast<uint8_t>(~mask);
  }
}

}  // namespace brix::chip_block
