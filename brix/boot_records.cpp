// MBREC, BREC and BREC_BUF: the master boot record for the flash type found and the
// boot record go to the device's boot storage. Both stages run only for a package
// with exactly one BREC row.
#include "stage_support.h"

namespace brix {

namespace {

// The flash subtype the tables are keyed by: the flash type when it is one of the
// two the hardware scan names, else 0.
OwnedRef flash_subtype(BorrowedRef self, Where where = Where::here()) {
  OwnedRef type = fw::attr<"flash_type">(self, where);
  if (equals(type, proto::kFlashTypeC000, where) || equals(type, proto::kFlashTypeNor, where)) return type;
  return fw::to_py(0);
}

// Count("BREC") == 1, asked outside the stages' handlers.
bool has_one_boot_record(BorrowedRef self) {
  return equals(fw::method<"Count">(fw::attr<"fwscript">(self))("BREC"), 1);
}

}  // namespace

PyObject* mbrec(PyObject* self, PyObject*) {
  return fw::guard([&] {
    if (!has_one_boot_record(self)) return OwnedRef::none().release();
    return handled(self, "MBREC", failures::MBREC_HANDLER.code, [&] {
      OwnedRef fwscript = fw::attr<"fwscript">(self);
      OwnedRef rows = fw::method<"ParamParam">(fwscript)("MBREC", flash_subtype(self), 3);
      if (!length_is(rows, 1)) fail(self, failures::MBREC_MISMTACH_WITH_FLASH_TYPE, true);
      OwnedRef name = file_name(fw::item(fw::item(rows, 0), 0));
      OwnedRef buffer = fw::attr<"buffer">(self);
      // Only 512 or 1024 bytes are a master boot record; a bigger file fails here.
      int64_t size = fw::as_long(fw::method<"FileRead">(fwscript)(name, 0, 512, buffer));
      if (size != 512 && size != 1024) fail(self, failures::MBREC_INVALID, true);
      Command cmd;
      cmd.pack(proto::RW_PHY_AREA_DATA, static_cast<uint32_t>(size), proto::kMasterBootRecordAddress);
      int32_t ret = send_data(self, cmd, buffer, size);
      fw::trace("[%X]: DOWNLOAD_MBREC: ret = %d\n", fw::attr<"product_tid">(self), ret);
      if (ret != 0) fail(self, failures::DOWNLOAD_MBREC_FAILED, true);
      return OwnedRef::none();
    }, OwnedRef::none()).release();
  });
}

PyObject* brec(PyObject* self, PyObject*) {
  return fw::guard([&] {
    if (!has_one_boot_record(self)) return OwnedRef::none().release();
    return handled(self, "BREC", failures::BREC_HANDLER.code, [&] {
      fw::trace("BREC:::::: ");
      OwnedRef subtype = flash_subtype(self);
      OwnedRef buffer = fw::attr<"buffer">(self);
      int64_t length = fw::as_long(fw::method<"BREC_BUF">(self)(buffer));
      if (length == 0) fail(self, failures::BREC_MISMTACH_WITH_FLASH_TYPE, true);
      OwnedRef tid = fw::attr<"product_tid">(self);
      fw::trace("[%X]: BREC flash = %04x, size = %d", tid, subtype, length);
      Command cmd;
      cmd.pack(proto::RW_PHY_AREA_DATA, static_cast<uint32_t>(length), proto::kBootRecordAddress);
      int32_t ret = send_data(self, cmd, buffer, length);
      fw::trace("[%X]: DOWNLOAD_BREC ret = %d\n", tid, ret);
      if (ret != 0) fail(self, failures::DOWNLOAD_BREC_FAILED, true);
      return OwnedRef::none();
    }, OwnedRef::none()).release();
  });
}

PyObject* brec_buf(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"brec_buf"};
    auto [target] = arguments(args, kwargs, "BREC_BUF", names);
    OwnedRef fwscript = fw::attr<"fwscript">(self);
    OwnedRef name = param_key(fwscript, "BREC", 0);
    if (name.is_none()) {
      fw::trace("Fail to find file %s!", name);
      return fw::to_py(0).release();
    }
    name = file_name(name);
    OwnedRef count = fw::to_py(read_file(fwscript, name, kCacheLineBytes, target));
    fw::set_attr<"brec_size">(self, count);
    return count.release();
  });
}

}  // namespace brix
