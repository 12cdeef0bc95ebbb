// A view of a Python object's memory (ctypes arrays and records, bytearray, bytes).
#pragma once

#include "failure.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fw {

class BufferView {
 public:
  enum Access { ReadOnly, Writable };
  // Throws a TypeError failure when `obj` offers no such buffer.
  BufferView(BorrowedRef obj, Access access, Where where = Where::here()) {
    int flags = access == Writable ? PyBUF_WRITABLE : PyBUF_SIMPLE;
    if (PyObject_GetBuffer(obj.get(), &view_, flags) < 0) throw Failure::fetch(where);
  }
  ~BufferView() { PyBuffer_Release(&view_); }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;

  uint8_t* data() const { return static_cast<uint8_t*>(view_.buf); }
  size_t size() const { return static_cast<size_t>(view_.len); }

 private:
  Py_buffer view_{};
};

// Sets `size` bytes at `data` to zero, writing only the 4 KiB pieces that are not
// zero already: a page of a fresh mapping that was never written stays unwritten
// (reading it costs no memory), so clearing a mostly unused transfer buffer
// neither fills it nor makes it resident. A piece is read only up to its first
// non-zero word: one that holds data is cleared without reading the rest of it.
inline void zero_fill(uint8_t* data, size_t size) {
  constexpr size_t kPiece = 4096;
  for (size_t at = 0; at < size; at += kPiece) {
    size_t n = size - at < kPiece ? size - at : kPiece;
    bool any = false;
    for (size_t i = 0; i + 8 <= n && !any; i += 64) {
      uint64_t w[8] = {};
      size_t words = (n - i) / 8 < 8 ? (n - i) / 8 : 8;
      std::memcpy(w, data + at + i, words * 8);
      any = (w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0;
    }
    for (size_t i = n & ~size_t{7}; i < n && !any; ++i) any = data[at + i] != 0;
    if (any) std::memset(data + at, 0, n);
  }
}

}  // namespace fw
