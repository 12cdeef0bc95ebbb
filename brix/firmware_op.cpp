// BaseFirmwareOP itself: construction, release, and the method table.
#include "firmware_op.h"

#include "dict_object.h"
#include "package_owner.h"
#include "module_util.h"
#include "host_library.h"
#include "module_state.h"
#include "native_library.h"
#include "records.h"

#include "record_types.h"

namespace brix {

namespace {

// Blank until add_firmware_op fills it in; static, because every instance points to its type for
// as long as it lives.
PyTypeObject FirmwareOpType{};

// BaseFirmwareOP(product_tid, dbg_fw)
int op_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard_status([&] {
    static const char* const names[] = {"product_tid", "dbg_fw"};
    auto [tid, dbg_fw] = arguments(args, kwargs, "BaseFirmwareOP", names);
    fw::set_attr<"debug">(self, equals(tid, 0));
    // From now on every trace line of the process passes through this object's redirect.
    OwnedRef redirect = fw::callable(reinterpret_cast<PyObject*>(&stdout_type()))(BorrowedRef(tid));
    fw::check_status(PySys_SetObject(const_cast<char*>("stdout"), redirect.get()));
    fw::set_attr<"fwscript">(self, OwnedRef::none());
    fw::set_attr<"err_code">(self, 0);
    fw::set_attr<"product">(self, OwnedRef::none());
    fw::set_attr<"lib_script">(self, OwnedRef::none());
    fw::set_attr<"product_tid">(self, BorrowedRef(tid));
    fw::set_attr<"dbg_fw">(self, BorrowedRef(dbg_fw));
    fw::set_attr<"buffer">(self, fw::new_mapped_byte_array(CN_PAKET_SIZE));
    fw::set_attr<"flash_id">(self, fw::new_instance(state().nor_type));
    fw::set_attr<"flash_type">(self, 0);
    fw::set_attr<"hwsc">(self, OwnedRef::none());
    fw::set_attr<"fwsc">(self, OwnedRef::none());
    fw::set_attr<"operate">(self, 1);
    fw::set_attr<"brec_size">(self, 0);
    return 0;
  });
}

// The destructor's work, done from the instance dict alone: the object is already
// being freed and must not be referenced again. Closes the package, releases the
// transfer buffer and, once a host library was loaded, sends the worker's exit
// report (and ends the debugger in debug mode).
void release_operation(BorrowedRef dict, BorrowedRef context) {
  fw::release_package_owner(dict, context, "product", [&](BorrowedRef product, BorrowedRef code, BorrowedRef debug) {
    // The tid is read from the dict, and may be missing if the constructor failed before setting
    // it; 0 then stands in.
    OwnedRef tid = OwnedRef::share(fw::dict_item(dict, "product_tid"));
    if (!tid) tid = fw::to_py(0);
    // Trace and exit report are guarded separately, so a trace that fails does not keep the report
    // from being sent.
    fw::unraisable_on_failure(context, [&] { fw::trace("[%X]: Thread exit ( %d )", tid, code); });
    fw::unraisable_on_failure(context, [&] {
      int32_t id = fw::as_int32(tid);
      host::thread_exit(product, id, fw::as_int32(code));
      // debug may be null as well, so that is tested before its truth is taken. The debugger is
      // ended only after the exit report.
      if (debug && fw::truth(debug)) host::terminate_dbg(product, id);
    });
  });
}


// The stages depend on each other's attributes: HWSC has to come before FWSC and MBREC, which
// choose their table rows by flash_type. Some names are also looked up from C++ on the object
// itself, CHECK_EXIST by FWSC and BREC_BUF by BREC, so a subclass can override them and a renamed
// row would break those callers.
PyMethodDef op_methods[] = {
    {"InitProduction", FW_KW(init_production),
     "InitProduction(script_dll, product_dll): load the host library and attach the package it hands over."},
    {"InitMaker", FW_KW(init_maker), "InitMaker(script): load the package file dbg_fw without a host library."},
    {"InitDbg", init_dbg, METH_NOARGS, "InitDbg(): start the debugger on dbg_fw and take its device's tid."},
    {"EXCEPT", FW_KW(except_method),
     "EXCEPT(ret, show, error): record ret in err_code; report error to the host and raise it."},
    {"hide_chipid", hide_chipid, METH_NOARGS,
     "hide_chipid(): the package's chip identifier hidden in a block of 2048 random bytes."},
    {"decrypt_chipid", FW_KW(decrypt_chipid),
     "decrypt_chipid(random_data): the chip identifier hidden in a block (0 for 0)."},
    {"TROVS", trovs, METH_NOARGS, "TROVS(): load the boot-stage server into the device and switch to it."},
    {"HWSC", hwsc, METH_NOARGS, "HWSC(): run the hardware scan and decide the flash type."},
    {"SEARCH_NOR_ID", FW_KW(search_nor_id), "SEARCH_NOR_ID(nid): the NOR chip descriptor for nid into flash_id."},
    {"CHECK_EXIST", FW_KW(check_exist),
     "CHECK_EXIST(key, val, index): the one row of table key whose column index is val."},
    {"FWSC", FW_KW(fwsc), "FWSC(upgrade): run the firmware scan for the flash type found."},
    {"MBREC", mbrec, METH_NOARGS, "MBREC(): write the master boot record for the flash type found."},
    {"BREC", brec, METH_NOARGS, "BREC(): write the boot record."},
    {"WRITE_FILE", write_file, METH_NOARGS, "WRITE_FILE(): write the payload file at its offset."},
    {"OVER", over, METH_NOARGS, "OVER(): end the transfer."},
    {"BREC_BUF", FW_KW(brec_buf), "BREC_BUF(brec_buf): read the boot record file into brec_buf; its size."},
    {"SHOW", FW_KW(show_method), "SHOW(status, progress): show a status text and a percentage."},
    {"ExtCmdParam", FW_KW(ext_cmd_param), "Package the extend command\nout: output the packaged command, 16 bytes"},
    {nullptr, nullptr, 0, nullptr}};


}  // namespace

void add_firmware_op(BorrowedRef module) {
  // release_operation is handed over here because the release work needs the package and the host,
  // not just the dropping of the dict.
  fw::init_dict_type(FirmwareOpType, "brix.BaseFirmwareOP",
                     "BaseFirmwareOP(product_tid, dbg_fw): the operation object of one device's firmware work.",
                     release_operation);
  // The slots must be filled before Python readies the type, since that is when the method table
  // is turned into attributes.
  FirmwareOpType.tp_init = op_init;
  FirmwareOpType.tp_methods = op_methods;
  fw::add_type(module, FirmwareOpType, "BaseFirmwareOP");
}

}  // namespace brix
