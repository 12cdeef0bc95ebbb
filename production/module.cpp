// Module Production: the entry the host tool calls per device, and the class of
// its operation object. At load it takes every public name of Halvick, then of
// brix, as the host's scripts expect to find them here.
#include "entry.h"
#include "failure.h"
#include "failures.h"
#include "module_util.h"
#include "sequences.h"

namespace {

PyMethodDef methods[] = {
    {"Production", FW_KW(production::production_entry),
     "Production(script_dll, product_dll, product_tid, app_type, fw) -> result code of one device's run."},
    {nullptr, nullptr, 0, nullptr}};

bool populate(PyObject* m) {
  return fw::guard_status([&] {
           fw::import_public_names(m, "Halvick");
           fw::import_public_names(m, "brix");
           production::add_class_production(m);
           fw::add_failure_table(m, production::failures::kAll);
           fw::add_lock_clock(m);
           return 0;
         }) == 0;
}

}  // namespace

FW_MODULE(Production, "Mass production and upgrade of devices in their download mode.", methods, populate)
