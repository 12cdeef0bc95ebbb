// BaseFirmwareOP, the operation object: one per device run. Its attributes are
// ordinary instance attributes (set by the constructor in a fixed order); its
// methods are spread over files named after what they do, and all follow one
// failure convention: a method that detects a failure reports it through EXCEPT,
// which records the code, tells the host and raises; the stages and preparation
// methods catch any failure in their body and report it once more under their
// general code, with where it left them.
#pragma once

#include "arguments.h"
#include "call.h"
#include "failures.h"
#include "format.h"
#include "reporting.h"

#include <array>
#include <string>
#include <utility>

namespace brix {

using fw::BorrowedRef;
using fw::OwnedRef;
using fw::Where;

// Readies BaseFirmwareOP and the module's stdout type and adds them to `module`.
void add_stdout_type(BorrowedRef module);
void add_firmware_op(BorrowedRef module);
PyTypeObject& stdout_type();

// --- Reporting (reporting.cpp, the shared part in common/reporting.h) ---

// What the operation object tells its host: messages through the host library.
const fw::FailureHost& failure_host();

// A failure found by a method itself: EXCEPT(code, show, text) with a non-empty
// text, which records the code, tells the host and raises.
[[noreturn]] inline void fail(BorrowedRef self, long code, bool show, const std::string& text,
                              Where where = Where::here()) {
  fw::fail(failure_host(), self, code, show, text, where);
}

// The same for an entry of the module's table of failures (failures.h).
[[noreturn]] inline void fail(BorrowedRef self, const fw::CodeText& failure, bool show, Where where = Where::here()) {
  fw::fail(failure_host(), self, failure.code, show, failure.text, where);
}

// Runs `body` inside the failure handler of `method`: a failure is reported again
// under `code` with where it left the method (EXCEPT, which raises again); answers
// what the body answers, or `after` when the failure had no text.
template <class Body>
OwnedRef handled(BorrowedRef self, const char* method, long code, Body&& body, OwnedRef after) {
  return fw::handled(failure_host(), self, method, code, std::forward<Body>(body), std::move(after));
}

// --- Attributes read as they stand ---
inline int32_t product_tid(BorrowedRef self, Where where = Where::here()) {
  return fw::as_int32(fw::attr<"product_tid">(self, where), where);
}
// Python's `a == b`, checked.
using fw::equals;
using fw::arguments;

// The package object class: the FirmwareScript found in the module's namespace
// (taken from Halvick at import).
OwnedRef firmware_script_class(Where where = Where::here());

// --- The methods, in the order the class defines them ---
// preparation.cpp
PyObject* init_production(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* init_maker(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* init_dbg(PyObject* self, PyObject* args);
// reporting.cpp
PyObject* except_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* show_method(PyObject* self, PyObject* args, PyObject* kwargs);
// chip_id.cpp
PyObject* hide_chipid(PyObject* self, PyObject* args);
PyObject* decrypt_chipid(PyObject* self, PyObject* args, PyObject* kwargs);
// trov_stages.cpp
PyObject* trovs(PyObject* self, PyObject* args);
PyObject* hwsc(PyObject* self, PyObject* args);
// nor_flash.cpp
PyObject* search_nor_id(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* check_exist(PyObject* self, PyObject* args, PyObject* kwargs);
// firmware_scan.cpp
PyObject* fwsc(PyObject* self, PyObject* args, PyObject* kwargs);
// boot_records.cpp
PyObject* mbrec(PyObject* self, PyObject* args);
PyObject* brec(PyObject* self, PyObject* args);
// file_stages.cpp
PyObject* write_file(PyObject* self, PyObject* args);
PyObject* over(PyObject* self, PyObject* args);
// boot_records.cpp
PyObject* brec_buf(PyObject* self, PyObject* args, PyObject* kwargs);
// ext_command.cpp
PyObject* ext_cmd_param(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace brix
