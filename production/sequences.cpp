// The production sequences: DoTROV runs the stages of a device in its download
// mode in their fixed order, each announced with a status text and a percentage;
// DoUDISK first switches a device that runs as a USB disk into download mode.
// Stages are called through the object (self.TROVS() ...), so they fail as the
// object reports them; a failing stage ends the sequence, and the device is let go
// in every case: detached only after success, then closed and ejected.
#include "sequences.h"

#include "arguments.h"
#include "call.h"
#include "failures.h"
#include "format.h"
#include "gil.h"
#include "module_util.h"
#include "native_library.h"
#include "position.h"

#include <cstdint>

namespace production {

namespace {

PyTypeObject ClassProductionType{};

using DeviceFn = int32_t(int32_t);
using SwitchFn = int32_t(int32_t, int32_t, int32_t);

// product.<name>(tid), with the interpreter lock released while the host library works.
template <fw::Literal Name>
void device_call(fw::BorrowedRef self, int32_t tid, fw::Where where = fw::Where::here()) {
  fw::OwnedRef product = fw::attr<"product">(self, where);
  DeviceFn* fn = fw::lib_function<Name, DeviceFn>(product, where);
  fw::without_gil([&] { return fn(tid); });
}

void show(fw::BorrowedRef self, const char* status, int progress, fw::Where where = fw::Where::here()) {
  fw::method<"SHOW">(self, where)(status, progress);
}

template <fw::Literal Name>
void stage(fw::BorrowedRef self, fw::Where where = fw::Where::here()) {
  fw::method<Name>(self, where)();
}

// The one keyword-or-positional argument `upgrade` of both sequences.
fw::OwnedRef upgrade_argument(PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"upgrade"};
  auto [upgrade] = fw::arguments(args, kwargs, nullptr, names);
  return fw::OwnedRef::share(upgrade);
}

long long err_code(fw::BorrowedRef self) { return fw::as_long(fw::attr<"err_code">(self)); }

// Steps 1 to 13 of DoTROV. Returns normally at the end, or early when `operate`
// is 2 (the run stops once the firmware scan has started).
void run_stages(fw::BorrowedRef self, fw::BorrowedRef upgrade, int32_t tid) {
  fw::trace("DoTROV: upgrade = %s", upgrade);
  fw::set_attr<"err_code">(self, 0);
  device_call<"Py_OpenDevice">(self, tid);
  show(self, "DOWNLOAD TROVS ...", 5);
  stage<"TROVS">(self);
  show(self, "DOWNLOAD HWSC ...", 15);
  stage<"HWSC">(self);
  show(self, "DOWNLOAD FWSC ...", 30);
  // The package must hold exactly one master boot record and one firmware scan
  // for the flash type just found.
  fw::method<"CHECK_EXIST">(self)("MBREC", fw::attr<"flash_type">(self), 3);
  fw::method<"CHECK_EXIST">(self)("FWSC", fw::attr<"flash_type">(self), 3);
  call_with_upgrade(self, fw::interned<"FWSC">(), upgrade);
  fw::OwnedRef operate = fw::attr<"operate">(self);
  if (fw::equals(operate, 2)) {
    fw::set_attr<"err_code">(self, 0);
    return;
  }
  show(self, "DOWNLOAD MBREC ...", 45);
  stage<"MBREC">(self);
  show(self, "DOWNLOAD BREC ...", 50);
  stage<"BREC">(self);
  show(self, "WRITE FILE ...", 70);
  stage<"WRITE_FILE">(self);
  show(self, "TRANSFER OVER ...", 90);
  stage<"OVER">(self);
}

PyObject* do_trov(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    fw::OwnedRef upgrade = upgrade_argument(args, kwargs);
    fw::OwnedRef tid_object = fw::attr<"product_tid">(self);
    int32_t tid = fw::as_int32(tid_object);
    try {
      run_stages(self, upgrade, tid);
    } catch (const fw::Failure& f) {
      // The stage has reported its own codes and texts already; the run ends here.
      fw::set_attr<"err_code">(self, failures::STAGE_FAILED.code);
      try {
        fw::trace("[%X]: unknown exception, %s", tid_object, f.text());
      } catch (const fw::Failure&) {
        // The standard output itself failed (maybe what ended the run): the line
        // is lost, the device is still let go and the run still answers its code.
      }
    }
    // Let the device go, whatever happened: detach only after success.
    if (err_code(self) == 0) device_call<"Py_DetachDevice">(self, tid);
    device_call<"Py_CloseDevice">(self, tid);
    device_call<"Py_EjectDevice">(self, tid);
    return fw::attr<"err_code">(self).release();
  });
}

PyObject* do_udisk(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    fw::OwnedRef upgrade = upgrade_argument(args, kwargs);
    try {
      int32_t tid = fw::as_int32(fw::attr<"product_tid">(self));
      show(self, "TROV SWITCHING ...", 0);
      device_call<"Py_OpenDevice">(self, tid);
      fw::OwnedRef product = fw::attr<"product">(self);
      SwitchFn* switch_to_trov = fw::lib_function<"Py_SwitchToTrov", SwitchFn>(product);
      int32_t ret = fw::without_gil([&] { return switch_to_trov(tid, 30000, 0); });
      if (ret != 0)
        fw::method<"EXCEPT">(self)(failures::TROV_SWITCH_FAILED.code, true, failures::TROV_SWITCH_FAILED.text);
      device_call<"Py_CloseDevice">(self, tid);
      call_with_upgrade(self, fw::interned<"DoTROV">(), upgrade);
    } catch (const fw::Failure& f) {
      // Reported once more under -2 with where it left this method; a non-empty
      // text (every failure of the system has one) raises again from EXCEPT.
      std::string text = f.text();
      if (!text.empty()) text += fw::position_suffix({"DoUDISK", f.where()});
      fw::method<"EXCEPT">(self)(failures::UDISK_HANDLER.code, false, text);
    }
    return fw::attr<"err_code">(self).release();
  });
}

PyObject* preprocess(PyObject*, PyObject*) {
  return fw::guard([&] { return fw::to_py(0).release(); });
}

PyMethodDef methods[] = {
    {"DoTROV", FW_KW(do_trov),
     "DoTROV(upgrade): run the stages of a device in download mode; returns 0 or -1001."},
    {"DoUDISK", FW_KW(do_udisk),
     "DoUDISK(upgrade): switch a USB-disk device into download mode, then DoTROV."},
    {"Preprocess", preprocess, METH_NOARGS, "Preprocess(): preparation only; returns 0."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

void add_class_production(fw::BorrowedRef module) {
  fw::OwnedRef brix = fw::import_module("brix");
  fw::OwnedRef base = fw::attr<"BaseFirmwareOP">(brix);
  if (!PyType_Check(base.get())) throw fw::Failure(fw::Kind::TypeError, "brix.BaseFirmwareOP is not a type");
  auto* base_type = reinterpret_cast<PyTypeObject*>(base.get());
  fw::compat::init_static_type(ClassProductionType, "Production.ClassProduction", base_type->tp_basicsize);
  ClassProductionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  ClassProductionType.tp_doc = "ClassProduction(product_tid, dbg_fw): the operation object of one device's run.";
  ClassProductionType.tp_methods = methods;
  ClassProductionType.tp_base = base_type;  // the module keeps brix (and so the type) alive
  fw::check_status(PyType_Ready(&ClassProductionType));
  base.release();  // the type object holds its base for the life of the process
  fw::OwnedRef t = fw::OwnedRef::share(reinterpret_cast<PyObject*>(&ClassProductionType));
  fw::check_status(PyModule_AddObject(module.get(), "ClassProduction", t.release()));
}

fw::OwnedRef call_with_upgrade(fw::BorrowedRef op, fw::BorrowedRef name, fw::BorrowedRef upgrade, fw::Where where) {
  fw::OwnedRef kwargs = fw::check(PyDict_New(), where);
  fw::check_status(PyDict_SetItem(kwargs.get(), fw::interned<"upgrade">(where).get(), upgrade.get()), where);
  return fw::MethodCall(op, fw::OwnedRef::share(name), where).call(fw::tuple_of(), kwargs);
}

fw::BorrowedRef class_production_type() { return reinterpret_cast<PyObject*>(&ClassProductionType); }

}  // namespace production
