// memcpy(cbuffer, pylist, func): element i of a native array = func(pylist[i]), for
// as many elements as the shorter of the list and the array's size in bytes.
#include "arguments.h"
#include "helpers.h"

#include "buffer.h"
#include "call.h"

#include <algorithm>

namespace halvick {

PyObject* memcpy_function(PyObject*, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"cbuffer", "pylist", "func"};
    auto [cbuffer, pylist, func] = fw::arguments(args, kwargs, "memcpy", names);
    size_t bytes = fw::BufferView(cbuffer, fw::BufferView::ReadOnly).size();
    Py_ssize_t n = std::min<Py_ssize_t>(fw::length(pylist), static_cast<Py_ssize_t>(bytes));
    fw::Callable convert = fw::callable(func);
    // Item by item, as Python would assign them: an array of wider elements than
    // bytes fails with IndexError past its end, the elements before it copied.
    for (Py_ssize_t i = 0; i < n; ++i) {
      fw::OwnedRef value = convert(fw::item(pylist, i));
      fw::OwnedRef index = fw::to_py(static_cast<long long>(i));
      fw::check_status(PyObject_SetItem(cbuffer, index.get(), value.get()));
    }
    return fw::OwnedRef::none().release();
  });
}

}  // namespace halvick
