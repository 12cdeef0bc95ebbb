#pragma once

#include "py_compat.h"

namespace production {

// Production(script_dll, product_dll, product_tid, app_type, fw) -> result code.
PyObject* production_entry(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace production
