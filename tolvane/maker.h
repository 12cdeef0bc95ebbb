// ClassMaker, the maker object: one per card run. Its attributes are ordinary
// instance attributes that the constructor sets in a fixed order and the methods
// read as they stand. The methods live in files named after what they do and all
// follow one failure convention: a method that detects a failure reports it
// through EXCEPT, which records the code, sends the text to the host and raises;
// the preparation and the card-writing methods catch any failure in their body and
// report it again under their general code, with where it left them.
#pragma once

#include "arguments.h"
#include "call.h"
#include "failures.h"
#include "format.h"
#include "reporting.h"

#include <string>

namespace tolvane {

using fw::BorrowedRef;
using fw::OwnedRef;
using fw::Where;

// Message kinds, the first argument of Py_ShowMessage.
constexpr int MSG_MSGBOX = 0;
constexpr int MSG_LOG = 1;
constexpr int MSG_STATUS = 2;
constexpr int MSG_ERROR = 3;
constexpr int MSG_PROGRESS = 4;

// --- The type (maker.cpp) ---
void add_maker_type(BorrowedRef module);
PyTypeObject& maker_type();
// The module's namespace, for the names taken from Halvick (FirmwareScript, stdout):
// set at import; module_global answers the value a name is bound to there.
void set_module(BorrowedRef module);
OwnedRef module_global(const char* name, Where where = Where::here());

// --- Reporting (maker.cpp, the shared part in common/reporting.h) ---

// What the maker object tells its host: the EXCEPT trace line and messages
// through the disk library.
const fw::FailureHost& failure_host();

// A failure found by a method itself: EXCEPT(code, 0, text), which raises.
[[noreturn]] inline void fail(BorrowedRef self, long code, const std::string& text, Where where = Where::here()) {
  fw::fail(failure_host(), self, code, false, text, where);
}

// The same for an entry of the module's table of failures (failures.h).
[[noreturn]] inline void fail(BorrowedRef self, const fw::CodeText& failure, Where where = Where::here()) {
  fail(self, failure.code, failure.text, where);
}

// EXCEPT(code, 0, text of `failure`) from the failure handler of `method`: the
// text sent and raised carries the position suffix of where the failure left
// `method`. Raises again, unless the text is empty or `raise_again` is false.
inline void report_handled(BorrowedRef self, long code, const char* method, const fw::Failure& failure,
                           bool raise_again = true) {
  fw::report_handled(failure_host(), self, code, method, failure, raise_again);
}

// Runs `body` inside the failure handler of `method`: a failure is reported again
// through EXCEPT with `code` and its text plus the position suffix, which raises
// again (an empty text only records the code, and the method then ends normally).
template <class Body>
void handled(BorrowedRef self, const char* method, long code, Body&& body) {
  fw::handled(failure_host(), self, method, code, [&] {
    body();
    return OwnedRef();
  }, OwnedRef());
}

// SHOW(status, progress) from C++, through the object's own method.
void show(BorrowedRef self, const char* status, int progress, Where where = Where::here());

// The disk library handle (the `maker` attribute).
inline OwnedRef disk_library(BorrowedRef self, Where where = Where::here()) { return fw::attr<"maker">(self, where); }

// Python's `a == b`, checked.
using fw::equals;

// --- The methods, in the order the class lists them ---
// maker.cpp
PyObject* set_debug_mode(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* except_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* show_method(PyObject* self, PyObject* args, PyObject* kwargs);
// init_maker.cpp
PyObject* init_maker(PyObject* self, PyObject* args, PyObject* kwargs);
// card_run.cpp
PyObject* write_fw_to_card(PyObject* self, PyObject* args);
// build_disk.cpp
PyObject* build_disk(PyObject* self, PyObject* args);
// card_records.cpp
PyObject* build_brec(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* write_card_mbrec(PyObject* self, PyObject* args);
PyObject* write_card_brec(PyObject* self, PyObject* args);
PyObject* write_file(PyObject* self, PyObject* args);

// The module function Tolvane(script, maker, disk, fw) (card_run.cpp).
PyObject* tolvane_entry(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace tolvane
