// Takes typed values off the front of a fuzz input, so one input drives a run of
// calls. Past the end every value reads as zero and every byte run as empty, so
// any input is a valid run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace fuzz {

class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return size_ == 0; }
  size_t remaining() const { return size_; }

  // A little-endian integer of sizeof(T) bytes (fewer, zero-filled, at the end).
  template <typename T>
  T take() {
    T v{};
    size_t n = size_ < sizeof(T) ? size_ : sizeof(T);
    uint8_t bytes[sizeof(T)] = {};
    std::memcpy(bytes, data_, n);
    advance(n);
    std::memcpy(&v, bytes, sizeof(T));
    return v;
  }

  // At most `n` bytes; `out_size` receives the count taken.
  const uint8_t* take_bytes(size_t n, size_t* out_size) {
    if (n > size_) n = size_;
    const uint8_t* at = data_;
    advance(n);
    *out_size = n;
    return at;
  }

  // A text of at most `max` bytes, its length taken from the input first.
  std::string take_text(size_t max) {
    size_t n = take<uint8_t>() % (max + 1);
    size_t got = 0;
    const uint8_t* at = take_bytes(n, &got);
    return std::string(reinterpret_cast<const char*>(at), got);
  }

  // The rest of the input.
  const uint8_t* rest(size_t* out_size) { return take_bytes(size_, out_size); }

 private:
  void advance(size_t n) {
    data_ += n;
    size_ -= n;
  }
  const uint8_t* data_;
  size_t size_;
};

}  // namespace fuzz
