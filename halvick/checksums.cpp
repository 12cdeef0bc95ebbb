// checksum_2(cbuffer, size) and checksum_4(cbuffer, size): the 16-bit and 32-bit
// additive checksums of a native buffer or of memory at an integer address, as
// ctypes c_uint16 and c_uint32 cells.
#include "arguments.h"
#include "helpers.h"

#include "checksum.h"

#include "buffer.h"
#include "call.h"
#include "format.h"

#include <cstdint>
#include <optional>

namespace halvick {

namespace {

const uint8_t* address(fw::BorrowedRef value) {
  long long a = 0;
  bool fits = true;
  try {
    a = fw::as_long(value);
  } catch (const fw::Failure&) {
    fits = false;  // beyond 64 bits
  }
  if (!fits || a <= 0 || static_cast<unsigned long long>(a) > UINTPTR_MAX)
    throw fw::Failure(fw::Kind::ValueError,
                      fw::pyformat_utf8("checksum at address %s: no memory there", value));
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(a));
}

template <fw::Literal Cell, class Sum>
PyObject* checksum(PyObject* args, PyObject* kwargs, const char* function, Sum sum) {
  return fw::guard([&] {
    static const char* const names[] = {"cbuffer", "size"};
    auto [cbuffer, size] = fw::arguments(args, kwargs, function, names);
    long long n = fw::as_long(size);
    const uint8_t* data = nullptr;
    std::optional<fw::BufferView> view;
    if (fw::is_integer(cbuffer)) {
      // An address: the caller vouches for `size` readable bytes there. It is only
      // looked at when there is something to sum; 0, a negative number and one
      // beyond the address range are plain mistakes, refused.
      if (n > 0) data = address(cbuffer);
    } else {
      view.emplace(cbuffer, fw::BufferView::ReadOnly);
      data = view->data();
      if (n > 0 && static_cast<unsigned long long>(n) > view->size())
        throw fw::Failure(fw::Kind::ValueError, "checksum over " + std::to_string(n) + " bytes of a " +
                                                    std::to_string(view->size()) + "-byte buffer");
    }
    auto value = n > 0 ? sum(data, n) : 0;
    fw::OwnedRef ctypes = fw::import_module("ctypes");
    return fw::method<Cell>(ctypes)(value).release();
  });
}

}  // namespace

PyObject* checksum_2_function(PyObject*, PyObject* args, PyObject* kwargs) {
  return checksum<"c_uint16">(args, kwargs, "checksum_2", checksum_16);
}

PyObject* checksum_4_function(PyObject*, PyObject* args, PyObject* kwargs) {
  return checksum<"c_uint32">(args, kwargs, "checksum_4", checksum_32);
}

}  // namespace halvick
