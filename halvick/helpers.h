// The module's small vocabulary beside FirmwareScript: the text sink class stdout
// and the buffer helpers memcpy, file_8_3, checksum_2 and checksum_4.
#pragma once

#include "py_ref.h"

namespace halvick {

void add_text_sink(fw::BorrowedRef module);

PyObject* memcpy_function(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* file_8_3_function(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* checksum_2_function(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* checksum_4_function(PyObject*, PyObject* args, PyObject* kwargs);

}  // namespace halvick
