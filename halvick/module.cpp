// Module Halvick: the firmware package object, the command codes, the debug-output
// sink and the buffer helpers.
#include "debug_output.h"
#include "failure.h"
#include "module_util.h"

namespace {

PyObject* set_debug_output(PyObject*, PyObject* fn) {
  return fw::guard([&] {
    if (fn != Py_None && !PyCallable_Check(fn)) throw fw::Failure(fw::Kind::TypeError, "set_debug_output takes a callable or None");
    fw::debug_sink::set(fn);
    return fw::OwnedRef::none().release();
  });
}

PyMethodDef methods[] = {
    {"set_debug_output", set_debug_output, METH_O,
     "set_debug_output(fn): send every debug-output string to fn(text); None drops them."},
    {nullptr, nullptr, 0, nullptr}};

bool populate(PyObject* m) {
  return fw::guard_status([&] {
           fw::check_status(PyModule_AddObject(m, "_debug_output", fw::debug_sink::make_capsule().release()));
           return 0;
         }) == 0;
}

}  // namespace

FW_MODULE(Halvick, "Firmware package access for the firmware engine.", methods, populate)
