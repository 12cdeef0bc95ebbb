// A view of a Python object's memory (ctypes arrays and records, bytearray, bytes).
#pragma once

#include "failure.h"

#include <cstddef>
#include <cstdint>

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

}  // namespace fw
