// ExtCmdParam: packs the 16-byte extended command into a caller's buffer.
#include "firmware_op.h"

#include "buffer.h"
#include "device_protocol.h"


namespace brix {

PyObject* ext_cmd_param(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"subcode", "p0", "p1", "p2", "length", "addr", "usb_cmd"};
    auto [subcode, p0, p1, p2, length, addr, usb_cmd] = arguments(args, kwargs, "ExtCmdParam", names);
    return handled(self, "ExtCmdParam", failures::EXT_CMD_PARAM_HANDLER.code, [&] {
      fw::BufferView out(usb_cmd, fw::BufferView::Writable);
      // All 16 bytes are written: a shorter buffer would be written past its end.
      if (out.size() < sizeof(proto::ExtCommand))
        throw fw::Failure(fw::Kind::ValueError,
                          fw::pyformat_utf8("usb_cmd holds %d bytes, a command needs %d", out.size(),
                                            sizeof(proto::ExtCommand)));
      uint64_t code = fw::low_bits(subcode), a = fw::low_bits(p0), b = fw::low_bits(p1), c = fw::low_bits(p2);
      uint64_t n = fw::low_bits(length), address = fw::low_bits(addr);
      proto::pack_ext_command(out.data(), code, a, b, c, n, address);
      return OwnedRef::none();
    }, OwnedRef::none()).release();
  });
}

}  // namespace brix
