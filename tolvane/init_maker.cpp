// InitMaker: load the disk library, take the package it hands over and attach
// the package object to it.
#include "maker.h"

#include "buffer.h"
#include "engine_contract.h"
#include "disk_calls.h"
#include "native_library.h"
#include "record_types.h"

#include <sys/stat.h>

namespace tolvane {

namespace {

// stat follows symbolic links, so a link to a regular file passes; a directory or a path that
// can't be examined gives false.
bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The directory part of `path`: every piece before the last separator, each
// followed by the separator ("" for a path without one).
std::string directory_part(const std::string& path, char separator) {
  auto pos = path.rfind(separator);
  // With '/' as separator, "/opt/card/lib.so" gives "/opt/card/", so a file name can be appended
  // directly.
  return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

}  // namespace

// InitMaker(fwParser, maker)
PyObject* init_maker(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"fwParser", "maker"};
    auto [fw_parser, maker_path] = fw::arguments(args, kwargs, "InitMaker", names);
    handled(self, "InitMaker", failures::INIT_MAKER_HANDLER.code, [&] {
      fw::trace("[ ------InitMaker in------ ]\n");
      std::string path = fw::utf8(maker_path);
      fw::set_attr<"maker">(self, fw::load_library(path));
      fw::set_attr<"fwscript">(self, fw::callable(module_global("FirmwareScript"))());
      fw::set_attr<"lib_script">(self, BorrowedRef(fw_parser));
      OwnedRef lib = disk_library(self);

      if (fw::truth(fw::attr<"debug">(self))) {
        OwnedRef dbg_fw = fw::attr<"dbg_fw">(self);
        std::string firmware = fw::utf8(dbg_fw);
        if (!is_regular_file(firmware)) fail(self, failures::DEBUG_FIRMWARE_MISSING);
        if (disk::startup_dbg(lib, firmware, fw::as_int32(fw::attr<"disk">(self))) == 0)
          fail(self, failures::DEBUGGER_NOT_STARTED);
      }

      OwnedRef image = fw::new_byte_array(pkg::kHandleSize);
      {
        fw::BufferView handle(image, fw::BufferView::Writable);
        pkg::put_marker(handle.data());
      }
      fw::set_attr<"image">(self, image);
      OwnedRef buffer = fw::attr<"buffer">(self);
      disk::get_firmware_bin(lib, buffer, image);

      OwnedRef opened = fw::method<"Open">(fw::attr<"fwscript">(self))(buffer, image, BorrowedRef(fw_parser));
      if (opened.get() != Py_True) fail(self, failures::LOAD_FIRMWARE_FAILED);

      OwnedRef os = fw::import_module("os");
      std::string separator = fw::utf8(fw::attr<"sep">(os));
      fw::set_attr<"work_dir">(self, directory_part(path, separator.empty() ? '/' : separator[0]));
      fw::trace("[ ------InitMaker out------ ]\n");
    });
    return fw::to_py(0).release();
  });
}

}  // namespace tolvane
