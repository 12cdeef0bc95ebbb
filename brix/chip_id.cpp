// hide_chipid and decrypt_chipid: the package's chip identifier hidden in a block
// of 2048 random bytes, and read back from such a block.
#include "firmware_op.h"

#include "buffer.h"
#include "chip_block.h"

#include "record_types.h"

#include <stdexcept>

namespace brix {

namespace {

// One byte value of the caller's block: an integer (its low 8 bits), or a
// one-character byte string as 2.7 indexes its str.
uint8_t byte_value(BorrowedRef block, size_t index) {
  OwnedRef v = fw::item(block, static_cast<Py_ssize_t>(index));
  if (fw::compat::is_bytes(v.get())) {
    std::string s = fw::utf8(v);
    if (s.size() == 1) return static_cast<uint8_t>(s[0]);
  }
  return static_cast<uint8_t>(fw::low_bits(v));
}

}  // namespace

PyObject* hide_chipid(PyObject* self, PyObject*) {
  return fw::guard([&] {
    OwnedRef fwscript = fw::attr<"fwscript">(self);
    uint32_t id = 0;
    if (equals(fw::method<"Count">(fwscript)("CHIPID"), 1))
      id = fw::low32(fw::method<"ParamKey">(fwscript)("CHIPID", 0));  // bits above 31 are not kept
    OwnedRef block = fw::new_byte_array(chip_block::kSize);
    fw::BufferView bytes(block, fw::BufferView::Writable);
    try {
      chip_block::fill_random(bytes.data(), bytes.size());
    } catch (const std::runtime_error& e) {
      throw fw::Failure(fw::Kind::OSError, e.what());
    }
    chip_block::hide(bytes.data(), id);
    return block.release();
  });
}

PyObject* decrypt_chipid(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"random_data"};
    auto [data] = arguments(args, kwargs, "decrypt_chipid", names);
    (void)self;
    if (equals(data, 0)) return fw::to_py(0).release();
    uint32_t id = chip_block::reveal([&](size_t i) { return byte_value(data, i); });
    return fw::to_py(id).release();
  });
}

}  // namespace brix
