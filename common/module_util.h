// Helpers for building the modules.
#pragma once

#include "call.h"
#include "code_text.h"

#include <span>

// A method table entry's function and flags for a function taking positional and
// keyword arguments: {"Name", FW_KW(fn), "doc"}.
#define FW_KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_VARARGS | METH_KEYWORDS

namespace fw {

// Takes every public name (not starting with "_") of module `source` into `target`,
// as `from source import *` would for a module without __all__.
void import_public_names(BorrowedRef target, const char* source);

// Readies a static type and adds it to the module under its short name.
void add_type(BorrowedRef module, PyTypeObject& type, const char* name);

void add_int(BorrowedRef module, const char* name, long long value);

// The module's table of failures for its tests, as `_FAILURES`: a dict from each
// entry's name to (code, text). The leading "_" keeps it out of the modules that
// take this one's public names.
void add_failure_table(BorrowedRef module, std::span<const CodeText* const> table);

// Adds _lock_free_seconds(): the time the calling thread has spent in this module's
// native calls with the interpreter lock released, and _lock_timeline(keep): when
// those stretches began and ended (what `make bench` reads).
void add_lock_clock(BorrowedRef module);

}  // namespace fw
