// WRITE_FILE and OVER: the payload file goes to the device's storage at the offset
// the package gives, in one transaction; then the end-of-transfer block.
#include "stage_support.h"

namespace brix {

PyObject* write_file(PyObject* self, PyObject*) {
  return fw::guard([&] {
    if (!equals(fw::method<"Count">(fw::attr<"fwscript">(self))("WFILE"), 1)) return OwnedRef::none().release();
    return handled(self, "WRITE_FILE", failures::WRITE_FILE_HANDLER.code, [&] {
      fw::trace("Write file:::::: ");
      OwnedRef fwscript = fw::attr<"fwscript">(self);
      OwnedRef name = param_key(fwscript, "WFILE", 0);
      if (name.is_none()) {
        fw::trace("Fail to find write file %s!", name);
        return fw::to_py(0);
      }
      name = file_name(name);
      uint32_t offset = column_value(param_key(fwscript, "WFILE", 1), true);
      OwnedRef buffer = fw::attr<"buffer">(self);
      // The whole file goes in one transaction: one larger than the buffer would
      // arrive cut short.
      if (auto text = oversized(fwscript, name, buffer)) fail(self, failures::FALI_OPEN_WRITE_FILE.code, true, *text);
      int64_t size = fw::as_long(fw::method<"FileRead">(fwscript)(name, 0, kCacheLineBytes, buffer));
      if (size == 0) fail(self, failures::FALI_OPEN_WRITE_FILE, true);
      Command cmd;
      cmd.pack(proto::WRITE_LFI, static_cast<uint32_t>(size), proto::kPayloadBase + offset);
      int32_t ret = send_data(self, cmd, buffer, size);
      if (ret != 0) fail(self, failures::DOWNLOAD_FILE_FAILED, true);
      return OwnedRef::none();
    }, OwnedRef::none()).release();
  });
}

PyObject* over(PyObject* self, PyObject*) {
  return fw::guard([&] {
    return handled(self, "OVER", failures::OVER_HANDLER.code, [&] {
      Command cmd;
      std::array<uint8_t, proto::kTransferOverLength> block{};
      cmd.pack(proto::RW_PHY_AREA_DATA, proto::kTransferOverLength, proto::kTransferOverAddress);
      int32_t ret = send_block(self, cmd, block.data(), static_cast<int32_t>(block.size()));
      fw::trace("[%X]: Transfer Over ret = %d\n", fw::attr<"product_tid">(self), ret);
      if (ret != 0) fail(self, failures::TRANSFER_OVER_FAILED, true);
      return OwnedRef::none();
    }, OwnedRef::none()).release();
  });
}

}  // namespace brix
