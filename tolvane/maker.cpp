// ClassMaker itself: construction, release, debug mode, the reporting methods
// EXCEPT and SHOW, and the method table.
#include "maker.h"

#include "card_layout.h"
#include "dict_object.h"
#include "package_owner.h"
#include "disk_calls.h"
#include "module_util.h"
#include "native_library.h"
#include "reporting.h"
#include "record_types.h"


namespace tolvane {

namespace {

PyTypeObject MakerType{};
fw::ImmortalRef g_module;  // the module, whose namespace holds the names taken from Halvick

void set_stdout(BorrowedRef out) { fw::check_status(PySys_SetObject(const_cast<char*>("stdout"), out.get())); }

// ClassMaker(): the attributes in their fixed order. The standard output redirect
// is the one the host platform's branch installs; it is taken on every platform,
// so trace lines always reach the debug output.
int maker_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard_status([&] {
    fw::no_arguments(args, kwargs, "ClassMaker");
    fw::set_attr<"debug">(self, false);
    PyObject* console = PySys_GetObject(const_cast<char*>("stdout"));  // borrowed
    fw::set_attr<"sysout">(self, console ? BorrowedRef(console) : BorrowedRef(Py_None));
    set_stdout(fw::callable(module_global("stdout"))());
    fw::set_attr<"err_code">(self, 0);
    fw::set_attr<"fwscript">(self, OwnedRef::none());
    fw::set_attr<"maker">(self, OwnedRef::none());
    fw::set_attr<"buffer">(self, fw::new_mapped_byte_array(card::kTransferBufferSize));
    fw::set_attr<"boot">(self, "");
    fw::set_attr<"work_dir">(self, "");
    fw::set_attr<"MBR">(self, OwnedRef::none());
    fw::set_attr<"dbg_fw">(self, "");
    fw::set_attr<"disk">(self, 0);
    fw::set_attr<"cardOffset">(self, 0);
    fw::set_attr<"capinfo">(self, OwnedRef::none());
    fw::set_attr<"brec_size">(self, 0);
    fw::set_attr<"diskCap">(self, 0);
    fw::set_attr<"product">(self, OwnedRef::none());
    fw::set_attr<"lib_script">(self, OwnedRef::none());
    return 0;
  });
}

// The release, done from the instance dict alone (the object is being freed and
// must not be referenced again): close the package, let the transfer buffer go,
// and once the disk library was loaded tell it the final code (and end the
// debugger in debug mode).
void release_maker(BorrowedRef dict, BorrowedRef context) {
  fw::release_package_owner(dict, context, "maker", [&](BorrowedRef lib, BorrowedRef code, BorrowedRef debug) {
    fw::unraisable_on_failure(context, [&] { disk::thread_exit(lib, fw::as_int32(code)); });
    fw::unraisable_on_failure(context, [&] {
      if (debug && fw::truth(debug)) disk::terminate_dbg(lib);
    });
  });
}


PyMethodDef maker_methods[] = {
    {"SetDebugMode", FW_KW(set_debug_mode),
     "SetDebugMode(disk, fw): with disk > 0, debug mode on the firmware file fw and disk number disk."},
    {"EXCEPT", FW_KW(except_method),
     "EXCEPT(ret, show, error, raise_again=True): record ret in err_code; report error and raise it."},
    {"SHOW", FW_KW(show_method), "SHOW(status=None, progress=0): show a status text and a percentage."},
    {"InitMaker", FW_KW(init_maker), "InitMaker(fwParser, maker): load the disk library and open the package."},
    {"Write_FW_ToCard", write_fw_to_card, METH_NOARGS,
     "Write_FW_ToCard(): make the card; answers the result code."},
    {"BuildDisk", build_disk, METH_NOARGS, "BuildDisk(): lay an empty FAT32 volume over the card."},
    {"BuildBrec", FW_KW(build_brec),
     "BuildBrec(brec_buf, flashtype): read the boot record of that flash type; answers its byte count or 0."},
    {"WriteCardMbrec", write_card_mbrec, METH_NOARGS, "WriteCardMbrec(): write the MBREC boot record at sector 8."},
    {"WriteCardBrec", write_card_brec, METH_NOARGS, "WriteCardBrec(): write the BREC boot record at sector 9."},
    {"WriteFile", write_file, METH_NOARGS, "WriteFile(): write the WFILE at its sector."},
    {nullptr, nullptr, 0, nullptr}};


}  // namespace

PyTypeObject& maker_type() { return MakerType; }

void set_module(BorrowedRef module) { g_module.keep_first(module); }

OwnedRef module_global(const char* name, Where where) { return fw::module_global(g_module, name, where); }

void add_maker_type(BorrowedRef module) {
  fw::init_dict_type(MakerType, "Tolvane.ClassMaker", "ClassMaker(): the maker object of one card run.",
                     release_maker);
  MakerType.tp_init = maker_init;
  MakerType.tp_methods = maker_methods;
  fw::add_type(module, MakerType, "ClassMaker");
}

// --- Reporting ---

namespace {

// What the maker object tells its host of a failure: a trace line for every
// EXCEPT, and the text as MSG_ERROR once the disk library is loaded. The show
// flag changes nothing here.
class DiskMessages final : public fw::FailureHost {
 public:
  std::optional<std::string> text_of(BorrowedRef error, Where where) const override {
    Py_ssize_t n = fw::length(error, where);
    try {
      fw::trace("EXCEPT: %s, %d\n", error, static_cast<long long>(n));
    } catch (const fw::Failure&) {
      // A standard output that raises loses the line, not the report: the code
      // is recorded already and the text still goes to the host.
    }
    if (n == 0) return std::nullopt;
    return fw::str_of(error, where);
  }
  void tell(BorrowedRef self, const std::string& text, bool, Where where) const override {
    OwnedRef lib = disk_library(self, where);
    if (fw::is_loaded(lib)) disk::show_message(lib, MSG_ERROR, text, where);
  }
};

const DiskMessages kHost;

}  // namespace

const fw::FailureHost& failure_host() { return kHost; }

void show(BorrowedRef self, const char* status, int progress, Where where) {
  fw::method<"SHOW">(self, where)(status, progress);
}

// EXCEPT(ret, show, error, raise_again=True). Called by Python code inside an
// except block, the text gets the position of the failure that block handles.
PyObject* except_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"ret", "show", "error", "raise_again"};
    auto [ret, shown, error, again] = fw::arguments(args, kwargs, "EXCEPT", names, 3);
    if (!again) again = Py_True;
    return fw::except_from_python(kHost, self, ret, error, false, fw::truth(again)).release();
  });
}

// SHOW(status=None, progress=0): a status text goes to the host and as a trace
// line; a positive progress goes to the host as a percentage.
PyObject* show_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"status", "progress"};
    auto [status, progress] = fw::arguments(args, kwargs, "SHOW", names, 0);
    OwnedRef zero = fw::to_py(0);
    if (!status) status = Py_None;
    if (!progress) progress = zero.get();
    // A trace line that cannot be written (the standard output raises) is a
    // failure of SHOW, but only once the host has its status and progress.
    std::optional<fw::Failure> trace_failure;
    if (status != Py_None && fw::length(status) >= 1) {
      disk::show_message(disk_library(self), MSG_STATUS, fw::str_of(status));
      try {
        fw::trace("%s(%d)\n", BorrowedRef(status), BorrowedRef(progress));
      } catch (const fw::Failure& f) {
        trace_failure = f;
      }
    }
    if (fw::compare(progress, Py_GT, 0))
      disk::show_progress(disk_library(self), static_cast<intptr_t>(fw::as_long(progress)));
    if (trace_failure) throw *trace_failure;
    return OwnedRef::none().release();
  });
}

// SetDebugMode(disk, fw): debug mode only for a disk number above 0. The output
// saved at construction becomes the standard output again, so the operator sees
// the trace lines on the console.
PyObject* set_debug_mode(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"disk", "fw"};
    auto [disk_number, fw_path] = fw::arguments(args, kwargs, "SetDebugMode", names);
    if (fw::compare(disk_number, Py_GT, 0)) {
      fw::set_attr<"debug">(self, true);
      set_stdout(fw::attr<"sysout">(self));
      fw::set_attr<"dbg_fw">(self, BorrowedRef(fw_path));
      fw::set_attr<"disk">(self, BorrowedRef(disk_number));
    }
    return OwnedRef::none().release();
  });
}

}  // namespace tolvane
