// Preparing the operation object: InitProduction (a device run through the host
// library), InitMaker (a package file, no host library) and InitDbg (debug mode:
// the object starts the debugger itself and gets its device's tid from it).
#include "firmware_op.h"

#include "buffer.h"
#include "engine_contract.h"
#include "host_library.h"
#include "native_library.h"
#include "records.h"

#include "record_types.h"

#include <filesystem>
#include <system_error>

namespace brix {

namespace {

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(path), ec);
}

// True when `result` == True, as the package object answers success.
bool succeeded(BorrowedRef result, Where where = Where::here()) { return equals(result, Py_True, where); }

}  // namespace

PyObject* init_production(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"script_dll", "product_dll"};
    auto [script_dll, product_dll] = arguments(args, kwargs, "InitProduction", names);
    return handled(self, "InitProduction", failures::INIT_PRODUCTION_HANDLER.code, [&] {
      fw::set_attr<"lib_script">(self, BorrowedRef(script_dll));
      fw::set_attr<"product">(self, fw::load_library(fw::str_of(product_dll)));
      if (fw::truth(fw::attr<"debug">(self))) fw::method<"InitDbg">(self)();
      fw::set_attr<"fwscript">(self, fw::callable(firmware_script_class())());

      // The package handle, marked so that the host library accepts it.
      OwnedRef handle = fw::new_byte_array(pkg::kHandleSize);
      OwnedRef buffer = fw::attr<"buffer">(self);
      {
        fw::BufferView h(handle, fw::BufferView::Writable);
        pkg::put_marker(h.data());
        fw::BufferView b(buffer, fw::BufferView::Writable);
        // The host library writes the package's database into the buffer without
        // being told its size; anything smaller than a transfer buffer could overflow.
        if (b.size() < CN_PAKET_SIZE)
          throw fw::Failure(fw::Kind::ValueError,
                            fw::pyformat_utf8("buffer holds %d bytes, the package needs a transfer buffer of %d",
                                              b.size(), CN_PAKET_SIZE));
        host::get_firmware_bin(fw::attr<"product">(self), b.data(), h.data());
      }
      OwnedRef opened = fw::method<"Open">(fw::attr<"fwscript">(self))(buffer, handle, BorrowedRef(script_dll));
      if (!succeeded(opened)) fail(self, failures::PRODUCTION_LOAD_FAILED, false);
      return fw::to_py(0);
    }, fw::to_py(0)).release();
  });
}

PyObject* init_maker(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"script"};
    auto [script] = arguments(args, kwargs, "InitMaker", names);
    return handled(self, "InitMaker", failures::INIT_MAKER_HANDLER.code, [&] {
      try {
        fw::set_attr<"lib_script">(self, BorrowedRef(script));
        fw::set_attr<"fwscript">(self, fw::callable(firmware_script_class())());
        OwnedRef loaded = fw::method<"Load">(fw::attr<"fwscript">(self))(fw::attr<"dbg_fw">(self), BorrowedRef(script));
        if (!succeeded(loaded)) fail(self, failures::MAKER_LOAD_FAILED, false);
      } catch (const fw::Failure&) {
        fw::set_attr<"fwscript">(self, fw::OwnedRef::none());  // no half-loaded package stays behind
        throw;
      }
      return fw::to_py(0);
    }, fw::to_py(0)).release();
  });
}

PyObject* init_dbg(PyObject* self, PyObject*) {
  return fw::guard([&] {
    OwnedRef dbg_fw = fw::attr<"dbg_fw">(self);
    std::string path = fw::str_of(dbg_fw);
    if (!is_regular_file(path))
      fail(self, failures::DEBUG_FIRMWARE_MISSING.code, false,
           fw::pyformat_utf8(failures::DEBUG_FIRMWARE_MISSING.text, dbg_fw));
    OwnedRef product = fw::attr<"product">(self);
    int32_t tid = host::startup_dbg(product, path);
    fw::set_attr<"product_tid">(self, tid);
    if (tid == 0) fail(self, failures::DEBUGGER_NO_DEVICE, false);
    host::set_production_cfg(product, "PRODUCTION", "1");
    host::set_production_cfg(product, "FLASH_ERASE", "1");
    return fw::to_py(0).release();
  });
}

}  // namespace brix
