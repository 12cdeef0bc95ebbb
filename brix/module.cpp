// Module brix: the operation object BaseFirmwareOP, the device and firmware record
// types and the standard output redirect. At import it takes every public name of
// Halvick (FirmwareScript, the command codes, the transfer buffer size
// CN_PAKET_SIZE, ...), then defines its own, so its stdout replaces Halvick's.
#include "failures.h"
#include "firmware_op.h"
#include "module_state.h"
#include "module_util.h"
#include "records.h"

namespace {

PyMethodDef methods[] = {{nullptr, nullptr, 0, nullptr}};

bool populate(PyObject* m) {
  return fw::guard_status([&] {
           fw::import_public_names(m, "Halvick");
           brix::state().module.keep_first(m);
           brix::add_record_types(m);
           fw::add_failure_table(m, brix::failures::kAll);
           brix::add_stdout_type(m);
           brix::add_firmware_op(m);
           fw::add_lock_clock(m);
           return 0;
         }) == 0;
}

}  // namespace

FW_MODULE(brix, "Device firmware operations of the firmware engine.", methods, populate)
