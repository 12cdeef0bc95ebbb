// Module Halvick: the firmware package object, the command codes, the debug-output
// sink and the buffer helpers.
#include "engine_contract.h"
#include "config_database.h"
#include "firmware_script.h"
#include "helpers.h"

#include "debug_output.h"
#include "failure.h"
#include "module_util.h"

#include "device_protocol.h"

namespace {

// METH_O passes the single argument directly, so there is no tuple to unpack. A wrong object is
// refused here, when it is set, and not at the first debug string.
PyObject* set_debug_output(PyObject*, PyObject* fn) {
  return fw::guard([&] {
    if (fn != Py_None && !PyCallable_Check(fn)) throw fw::Failure(fw::Kind::TypeError, "set_debug_output takes a callable or None");
    fw::debug_sink::set(fn);
    return fw::OwnedRef::none().release();
  });
}


// Python keeps pointers into this table, so it needs static storage; the null entry ends it.
PyMethodDef methods[] = {
    {"set_debug_output", set_debug_output, METH_O,
     "set_debug_output(fn): send every debug-output string to fn(text); None drops them."},
    {"memcpy", FW_KW(halvick::memcpy_function),
     "memcpy(cbuffer, pylist, func): cbuffer[i] = func(pylist[i]) for the shorter of the list and cbuffer's size "
     "in bytes."},
    {"file_8_3", FW_KW(halvick::file_8_3_function),
     "file_8_3(fname): the 11-character 8.3 directory-entry name of fname, or None when it has no such form."},
    {"checksum_2", FW_KW(halvick::checksum_2_function),
     "checksum_2(cbuffer, size): the wrapping sum of size // 2 little-endian 16-bit words, as a c_uint16."},
    {"checksum_4", FW_KW(halvick::checksum_4_function),
     "checksum_4(cbuffer, size): the wrapping sum of size // 4 little-endian 32-bit words, as a c_uint32."},
    {nullptr, nullptr, 0, nullptr}};

// The command codes and sizes that the stages put into extended commands.
void add_constants(fw::BorrowedRef m) {
  fw::add_int(m, "SPI_CACHE_LINE_BYTES", 64);  // alignment of boot record and file reads
  // Taken from the protocol header, so Python callers and the C++ side share one definition of
  // each code.
  fw::add_int(m, "ACCESS_INTERNAL_RAM", proto::ACCESS_INTERNAL_RAM);
  fw::add_int(m, "SWITCH_FW", proto::SWITCH_FW);
  fw::add_int(m, "CALL_ENTRY", proto::CALL_ENTRY);
  fw::add_int(m, "POLLING_READY", proto::POLLING_READY);
  fw::add_int(m, "GET_STATUS", proto::GET_STATUS);
  fw::add_int(m, "RW_PHY_AREA_DATA", proto::RW_PHY_AREA_DATA);
  fw::add_int(m, "WRITE_LFI", proto::WRITE_LFI);
  fw::add_int(m, "DOWNLOAD_IMAGE", proto::DOWNLOAD_IMAGE);
  fw::add_int(m, "CN_PAKET_SIZE", static_cast<long long>(pkg::kTransferBufferSize));  // bytes of a transfer buffer
}

// Turns the guarded status into a bool: true only when every step has succeeded. The first failure
// skips the remaining steps.
bool populate(PyObject* m) {
  return fw::guard_status([&] {
           // release() gives up the reference because PyModule_AddObject takes it over on success;
           // the module then keeps the capsule alive.
           fw::check_status(PyModule_AddObject(m, "_debug_output", fw::debug_sink::make_capsule().release()));
           // Must come before anything opens a database, since SQLite accepts this kind of setting
           // only until it is initialized.
           halvick::configure_sqlite();
           halvick::add_database_types(m);
           halvick::add_firmware_script(m);
           halvick::add_text_sink(m);
           add_constants(m);
           fw::add_lock_clock(m);
           return 0;
         }) == 0;
}

}  // namespace

FW_MODULE(Halvick, "Firmware package access for the firmware engine.", methods, populate)
